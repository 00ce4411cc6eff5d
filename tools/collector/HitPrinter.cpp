/*
 * Turns one hit into lines of text from two sources: the protobuf metadata gives the headers and
 * the place of each frame, the JSON snapshot inside the hit gives the values. Document parses the
 * snapshot, and its rendering methods call one another recursively, passing along a depth and the
 * set of object pool indexes now being rendered. describe() starts each top-level value with an
 * empty set and depth 0. Without a readable snapshot the header and frame lines still come out,
 * only without values.
 */
#include "tools/collector/HitPrinter.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstdio>
#include <set>

#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/RecordingEvent.pb.h"
#include "tools/collector/CollectorCatalog.h"

namespace TestCollector {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// Poco throws when an empty Var is converted, so a missing member is turned into "?" first.
std::string text(const Poco::Dynamic::Var& v) {
  return v.isEmpty() ? std::string("?") : v.toString();
}

// Picks one to four bytes by the size of the code point: U+20AC takes the three-byte branch and
// gives E2 82 AC. Surrogates are not checked here; quoted() has joined or replaced them before it
// calls.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One UTF-16 code unit list as quoted, escaped UTF-8 text.
std::string quoted(const std::vector<unsigned>& units) {
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    unsigned u = units[i];
    // Joins a surrogate pair, with ++i consuming its low half: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. The bound on i + 1 keeps a high surrogate at the very end from
    // reading past the list.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xD800 && u < 0xE000) {
      u = 0xFFFD;  // a lone surrogate (the string was cut inside a pair)
    }
    appendUtf8(text, u);
  }
  return Catalog::jsonString(text);
}

// The snapshot document of one hit and the rendering of its values.
class Document {
 public:
  // Empty or unparsable text leaves root_ null, which valid() reports. The catch also resets root_
  // when a pool lookup throws after the parse succeeded. A valid document may still lack either
  // pool, so string() and object() test for null themselves.
  explicit Document(const std::string& json) {
    if (json.empty()) return;
    try {
      root_ = Poco::JSON::Parser().parse(json).extract<Object::Ptr>();
      strings_ = root_->getArray("stringPool");
      objects_ = root_->getArray("objectPool");
    } catch (const std::exception&) {
      root_ = nullptr;
    }
  }

  bool valid() const { return !root_.isNull(); }

  // Null when the document, its extraData or the member itself is missing, so callers need a
  // single test.
  Object::Ptr extraObject(const std::string& member) const {
    if (!valid()) return nullptr;
    Object::Ptr extra = root_->getObject("extraData");
    return extra.isNull() ? nullptr : extra->getObject(member);
  }

  // Element i of the first thread's frames: null for a frame without locals.
  Object::Ptr frame(size_t i) const {
    if (!valid()) return nullptr;
    Array::Ptr threads = root_->getArray("threads");
    if (threads.isNull() || threads->size() == 0) return nullptr;
    Object::Ptr thread = threads->getObject(0);
    Object::Ptr stack = thread.isNull() ? nullptr : thread->getObject("stack");
    Array::Ptr frames = stack.isNull() ? nullptr : stack->getArray("frames");
    if (frames.isNull() || i >= frames->size()) return nullptr;
    return frames->getObject(static_cast<unsigned>(i));
  }

  // A value object: {"absence_reason": n} or {"type": T, "value": v}.
  std::string value(const Object::Ptr& v, int depth, std::set<int>& open) const {
    // Accepts null, so callers pass the result of getObject() without testing it.
    if (v.isNull()) return "?";
    // Tested before the type, because an absent value has none and would otherwise end up as
    // "<unreadable>".
    if (v->has("absence_reason")) return "<absent " + text(v->get("absence_reason")) + ">";
    const std::string type = v->optValue<std::string>("type", "");
    const Poco::Dynamic::Var raw = v->get("value");
    if (type == "NULL_REF") return "null";
    // For both reference types the number is an index into a pool, not the value itself.
    if (type == "STRING_REF") return string(raw.convert<int>());
    if (type == "OBJECT_REF") return object(raw.convert<int>(), depth, open);
    if (type == "CHAR") {
      // Printable ASCII is shown as the character, so 65 gives 'A'.
      const unsigned unit = raw.convert<unsigned>();
      return unit >= 0x20 && unit < 0x7F ? "'" + std::string(1, static_cast<char>(unit)) + "'"
                                         : "'\\u" + std::to_string(unit) + "'";
    }
    if (type.empty()) return "<unreadable>";
    // The remaining types hold their value directly; it is printed without its type name.
    return text(raw);
  }

  // Looks up a string pool entry. An index outside the pool, or a null entry, is printed with its
  // number, as in "<string 7?>", so one bad reference does not stop the rest of the output.
  std::string string(int index) const {
    if (strings_.isNull() || index < 0 || static_cast<size_t>(index) >= strings_->size()) {
      return "<string " + std::to_string(index) + "?>";
    }
    Object::Ptr entry = strings_->getObject(static_cast<unsigned>(index));
    if (entry.isNull()) return "<string " + std::to_string(index) + "?>";
    if (entry->has("absenceReason")) return "<redacted string>";
    std::vector<unsigned> units;
    // Each element is taken as one UTF-16 code unit, whatever the member's name suggests. An entry
    // without the array renders as an empty string.
    Array::Ptr bytes = entry->getArray("bytes");
    if (!bytes.isNull()) {
      for (size_t i = 0; i < bytes->size(); ++i)
        units.push_back(bytes->get(static_cast<unsigned>(i)).convert<unsigned>());
    }
    std::string out = quoted(units);
    const int actual = entry->optValue<int>("actual_size", 0);
    // A string recorded only in part shows its full length: 3 units out of 10 give "abc"...(10
    // chars).
    if (static_cast<size_t>(actual) > units.size()) out += "...(" + std::to_string(actual) + " chars)";
    return out;
  }

  // Renders an object pool entry as its class name followed by its fields, array elements or
  // intrinsic form, whichever the entry has first in that order; with none of them the class name
  // stands alone. Two tests keep the recursion finite: the set of open indexes for cycles and the
  // depth limit for long chains.
  std::string object(int index, int depth, std::set<int>& open) const {
    if (objects_.isNull() || index < 0 || static_cast<size_t>(index) >= objects_->size()) {
      return "<object " + std::to_string(index) + "?>";
    }
    Object::Ptr entry = objects_->getObject(static_cast<unsigned>(index));
    if (entry.isNull()) return "<object " + std::to_string(index) + "?>";
    const std::string cls = entry->optValue<std::string>("class_name", "?");
    // The index is already being rendered further up, so expanding it again would loop. This runs
    // before the depth test, so a cycle shows as Node@5 even at the limit.
    if (open.count(index) != 0) return cls + "@" + std::to_string(index);
    // With a limit of 4, objects at depths 0 to 3 are expanded and one at depth 4 shows as
    // Node{...}.
    if (depth >= HitPrinter::kMaxDepth) return cls + "{...}";
    open.insert(index);
    std::string out = cls;
    if (entry->has("fields")) {
      out += "{";
      Array::Ptr fields = entry->getArray("fields");
      for (size_t i = 0; !fields.isNull() && i < fields->size(); ++i) {
        Object::Ptr field = fields->getObject(static_cast<unsigned>(i));
        if (field.isNull()) continue;
        if (i > 0) out += ", ";
        out += field->optValue<std::string>("name", "?") + "=";
        // A field is itself a value object with a name added, so it goes to value() as it is. The
        // censored flag leads to "<redacted>" only when no type was recorded.
        out += field->optValue<bool>("censored", false) && !field->has("type")
                   ? "<redacted>"
                   : value(field, depth + 1, open);
      }
      out += "}";
    } else if (entry->has("array")) {
      Object::Ptr array = entry->getObject("array");
      // The level is counted here; sequence(), entries() and members() pass the depth on
      // unchanged, so a container and its contents cost one level, not two.
      out += sequence(array, "elements", depth + 1, open);
    } else if (entry->has("intrinsic")) {
      out += intrinsic(entry->get("intrinsic"), depth + 1, open);
    }
    // Only ancestors stay in the set. An object referenced twice side by side is therefore
    // rendered in full both times.
    open.erase(index);
    return out;
  }

  // The thread's thread-local map named member (a value object); empty when
  // the document has none or it is null.
  std::string threadMap(const std::string& member) const {
    if (!valid()) return "";
    Array::Ptr threads = root_->getArray("threads");
    Object::Ptr thread = threads.isNull() || threads->size() == 0 ? nullptr : threads->getObject(0);
    Object::Ptr map = thread.isNull() ? nullptr : thread->getObject(member);
    // A NULL_REF map also ends here, and describe() prints no line for an empty result.
    if (map.isNull() || map->optValue<std::string>("type", "") != "OBJECT_REF") return "";
    std::set<int> open;
    return value(map, 0, open);
  }

 private:
  // "[actual]{v1, v2, ...}": the recorded values of an object array or a
  // list, "..." for those not recorded.
  std::string sequence(const Object::Ptr& form, const char* member, int depth, std::set<int>& open) const {
    // A null form gives "[0]{}".
    Array::Ptr elements = form.isNull() ? nullptr : form->getArray(member);
    const int actual = form.isNull() ? 0 : form->optValue<int>("actual_size", 0);
    std::string out = "[" + std::to_string(actual) + "]{";
    size_t shown = 0;
    for (; !elements.isNull() && shown < elements->size(); ++shown) {
      if (shown > 0) out += ", ";
      out += value(elements->getObject(static_cast<unsigned>(shown)), depth, open);
    }
    // With 10 actual elements and 2 recorded the result is "[10]{1, 2, ...}"; with none recorded
    // it is "[10]{...}".
    if (static_cast<size_t>(actual) > shown) out += shown > 0 ? ", ..." : "...";
    return out + "}";
  }

  // "[actual]{k1=v1, k2, ...}": the recorded entries of a map (a set's
  // entries have keys only), "..." for those not recorded.
  std::string entries(const Object::Ptr& form, int depth, std::set<int>& open) const {
    // Unlike sequence(), this needs a non-null form; intrinsic() has tested it before the call.
    Array::Ptr array = form->getArray("array");
    const int actual = form->optValue<int>("actual_size", 0);
    std::string out = "[" + std::to_string(actual) + "]{";
    size_t shown = 0;
    for (; !array.isNull() && shown < array->size(); ++shown) {
      if (shown > 0) out += ", ";
      Object::Ptr entry = array->getObject(static_cast<unsigned>(shown));
      if (entry.isNull()) {
        // A null entry still counts as shown, so it does not bring on the trailing "...".
        out += "?";
        continue;
      }
      out += value(entry->getObject("key"), depth, open);
      // A set's entry has no "value" member, so the key stands alone.
      if (entry->has("value")) out += "=" + value(entry->getObject("value"), depth, open);
    }
    if (static_cast<size_t>(actual) > shown) out += shown > 0 ? ", ..." : "...";
    return out + "}";
  }

  // Whether a well-known class's form is a map's: entries with a key, or
  // none recorded (an empty collection has its sizes alone; a primitive
  // array's elements are plain numbers under a "base_type").
  static bool isMapForm(const Object::Ptr& form) {
    // A form of {"actual_size": 0} passes as a map and prints "[0]{}", while one with a base_type
    // goes on to members(). Only the first entry is examined to decide for the whole array.
    if (!form->has("actual_size") || form->has("base_type")) return false;
    Array::Ptr array = form->getArray("array");
    if (array.isNull() || array->size() == 0) return true;
    Object::Ptr first = array->getObject(0);
    return !first.isNull() && first->has("key");
  }

  // What follows the class name of a well-known class's entry: "(value)"
  // for a form that is one value (a boxed number, a thread-local's use, a
  // class's name), a thread's name and id, a list's elements, a map's
  // entries; other forms member by member; nothing when there is none.
  std::string intrinsic(const Poco::Dynamic::Var& v, int depth, std::set<int>& open) const {
    // A form that is not a JSON object, such as a plain number or an array, has no members to tell
    // its kind by and goes straight to members().
    if (v.type() != typeid(Object::Ptr)) return v.isEmpty() ? "" : members(v, depth, open);
    Object::Ptr form = v.extract<Object::Ptr>();
    if (form.isNull()) return "";
    // The tests run from the most specific form to the most general. A value object must be caught
    // first, or its type and value would be listed as ordinary members.
    if (form->has("type") || form->has("absence_reason")) return "(" + value(form, depth, open) + ")";
    if (form->has("thread_name")) {
      // The name is a value object, usually a reference into the string pool, so it needs value();
      // the id is a plain number.
      return "{name=" + value(form->getObject("thread_name"), depth, open) +
             ", id=" + text(form->get("thread_id")) + "}";
    }
    if (form->has("elements")) return sequence(form, "elements", depth, open);
    if (isMapForm(form)) return entries(form, depth, open);
    return members(v, depth, open);
  }

  // The members of a well-known class's entry: value objects rendered as
  // values, other objects and arrays member by member.
  std::string members(const Poco::Dynamic::Var& v, int depth, std::set<int>& open) const {
    // Walks the JSON tree itself, so its own recursion ends with the nesting of the document. Only
    // a reference met on the way leads back to object(), where the depth and the open set apply.
    if (v.type() == typeid(Object::Ptr)) {
      Object::Ptr o = v.extract<Object::Ptr>();
      if (o.isNull()) return "null";
      // Handing value objects back to value() resolves pool references instead of printing their
      // raw index.
      if (o->has("type") || o->has("absence_reason")) return value(o, depth, open);
      std::string out = "{";
      bool first = true;
      // The parser does not preserve insertion order by default, so the members come out sorted by
      // name.
      for (const auto& member : *o) {
        if (!first) out += ", ";
        first = false;
        out += member.first + "=" + members(member.second, depth, open);
      }
      return out + "}";
    }
    if (v.type() == typeid(Array::Ptr)) {
      Array::Ptr a = v.extract<Array::Ptr>();
      if (a.isNull()) return "null";
      std::string out = "[";
      for (size_t i = 0; i < a->size(); ++i) {
        if (i > 0) out += ", ";
        out += members(a->get(static_cast<unsigned>(i)), depth, open);
      }
      return out + "]";
    }
    return v.isEmpty() ? "null" : v.toString();
  }

  // root_ is null when there is no usable document. strings_ and objects_ are the pools that
  // STRING_REF and OBJECT_REF values index into.
  Object::Ptr root_;
  Array::Ptr strings_;
  Array::Ptr objects_;
};

// The result starts with a space so that it can be appended to the frame line directly; a regular
// frame, or one without a type, adds nothing.
std::string frameType(const HitV5::PHitV5MetadataFrame& frame) {
  if (!frame.has_frame_flags() || !frame.frame_flags().has_type()) return "";
  const HitV5::PFrameType type = frame.frame_flags().type();
  return type == HitV5::REGULAR_FRAME ? "" : " " + HitV5::PFrameType_Name(type);
}

}  // namespace

// Emits header lines, then thread-local maps, then frames with their locals. Only the first thread
// is described.
std::vector<std::string> HitPrinter::describe(const HitV5::PHitV5& hit) {
  std::vector<std::string> lines;
  const HitV5::PHitV5Metadata& meta = hit.public_metadata();
  // Unset protobuf submessages read as default instances, so a hit without a snapshot gives an
  // empty string here and an invalid document, not a failure.
  const Document document(hit.private_attachments().hit_data().hit_data());
  const HitV5::PHitV5MetadataHeader& headers = meta.hit_header();
  // The event's own object in the document (the thrown or logged
  // exception, the custom event's extra context), under its header.
  auto addEventObject = [&](const char* member) {
    Object::Ptr object = document.extraObject(member);
    if (object.isNull()) return;
    std::set<int> open;
    lines.push_back("    " + document.value(object, 0, open));
  };
  // The header tests are independent of one another: a hit that carries several gets a line for
  // each, in this order.
  if (headers.has_exception_header()) {
    const HitV5::PHitV5ExceptionHeader& header = headers.exception_header();
    std::string line = "  exception " + header.exception_name();
    if (header.has_exception_detail_message()) line += ": " + header.exception_detail_message();
    line += header.is_caught() ? " (caught)" : " (not caught)";
    if (header.is_swallowed()) line += " (swallowed)";
    lines.push_back(line);
    addEventObject("exception");
  }
  if (headers.has_diri_header()) {
    const HitV5::PHitV5DiriHeader& header = headers.diri_header();
    std::string level = RecordingEvent::PDiriLogLevel_Name(header.diri_log_level());
    const std::string prefix = "DIRI_LEVEL_";
    // Shortens DIRI_LEVEL_X to X; a name without the prefix is kept whole.
    if (level.rfind(prefix, 0) == 0) level = level.substr(prefix.size());
    lines.push_back("  log event " + level + " (" + header.diri_log_provider() +
                    "): " + header.diri_error_message());
    addEventObject("throwable");
  }
  if (headers.has_rovuda_header()) {
    const HitV5::PHitV5RovudaHeader& header = headers.rovuda_header();
    std::string line = "  custom event " + header.rovuda_framework_id() + "/" + header.rovuda_event_name() +
                       " client " + header.rovuda_client_id() + ": " + header.rovuda_message() +
                       " (extra context " + std::to_string(header.rovuda_extra_context_size()) + ")";
    if (header.rovuda_force_snapshot()) line += " (forced)";
    lines.push_back(line);
    addEventObject("extra_context");
  }
  if (headers.has_dozed_header()) {
    const HitV5::PHitV5DozedHeader& header = headers.dozed_header();
    lines.push_back("  http error " + std::to_string(header.dozed_status()) + ": " + header.dozed_message());
  }
  if (headers.has_live_dbg_header()) {
    const HitV5::PHitV5LiveDebuggingHeader& header = headers.live_dbg_header();
    lines.push_back("  breakpoint " + std::to_string(header.breakpoint_id()) + " hit " +
                    std::to_string(header.hit_count()));
  }
  // Protects the threads(0) access below, which requires at least one thread.
  if (meta.thread_list().threads_size() == 0) return lines;
  for (const char* map : {"threadLocalMap", "inheritableThreadLocalMap"}) {
    const std::string recorded = document.threadMap(map);
    if (!recorded.empty()) lines.push_back(std::string("  ") + map + " = " + recorded);
  }
  const HitV5::PHitV5MetadataStack& stack = meta.thread_list().threads(0).stack();
  // The index i addresses both the metadata frame and the snapshot frame, so the two lists must
  // run in the same order. A frame that is skipped below still uses up its index.
  for (int i = 0; i < stack.frames_size(); ++i) {
    const HitV5::PHitV5MetadataFrame& frame = stack.frames(i);
    // The agent describes only the frames it walks: of a banned class (a
    // lambda's or another generated class, a proxy) and of a class outside
    // the filters it sends the place alone.
    if (frame.class_name().empty() && frame.method_name().empty()) {
      lines.push_back("  frame " + std::to_string(i) +
                      (frame.is_banned() ? " (banned class)" : " (not described)"));
      continue;
    }
    std::string line = "  frame " + std::to_string(i) + " " + frame.class_name() + "." + frame.method_name() +
                       frame.method_desc() + " ii=" + std::to_string(frame.instruction_index());
    if (frame.has_source_file_name()) line += " " + frame.source_file_name();
    lines.push_back(line + frameType(frame));
    // Null when the snapshot has no entry for this frame; its line is then printed without locals.
    Object::Ptr recorded = document.frame(static_cast<size_t>(i));
    Array::Ptr locals = recorded.isNull() ? nullptr : recorded->getArray("locals");
    for (size_t l = 0; !locals.isNull() && l < locals->size(); ++l) {
      Object::Ptr local = locals->getObject(static_cast<unsigned>(l));
      if (local.isNull()) continue;
      const std::string slot = " (slot " + text(local->get("index")) + ")";
      // A local without a name shows its slot but no value.
      if (!local->has("name")) {
        lines.push_back("    <redacted local>" + slot);
        continue;
      }
      // A fresh set for each local: an object held by two locals is expanded under both.
      std::set<int> open;
      lines.push_back("    " + local->getValue<std::string>("name") + " = " + document.value(local, 0, open) +
                      slot);
    }
  }
  return lines;
}

}  // namespace TestCollector
