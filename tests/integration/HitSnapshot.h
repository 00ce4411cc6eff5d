#pragma once

// The snapshot document of one hit (its private attachment), read by value
// object, and the objects the locals of one of its frames refer to.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <map>
#include <string>

#include "protocol/messages/HitV5.pb.h"

namespace ostrel_test {

class HitSnapshot {
 public:
  using Object = Poco::JSON::Object;
  using Array = Poco::JSON::Array;

  explicit HitSnapshot(const std::string& json)
      : root_(Poco::JSON::Parser().parse(json).extract<Object::Ptr>()),
        objects_(root_->getArray("objectPool")),
        strings_(root_->getArray("stringPool")) {}
  explicit HitSnapshot(const HitV5::PHitV5& hit)
      : HitSnapshot(hit.private_attachments().hit_data().hit_data()) {}

  Object::Ptr thread() const { return root_->getArray("threads")->getObject(0); }
  // The pool entry a value object refers to; null for another value.
  Object::Ptr entryOf(const Object::Ptr& value) const {
    if (value.isNull() || value->optValue<std::string>("type", "") != "OBJECT_REF") return nullptr;
    return objects_->getObject(value->getValue<unsigned>("value"));
  }
  // A string value's text (the fixtures' texts are ASCII); "" for another
  // value.
  std::string text(const Object::Ptr& value) const {
    if (value.isNull() || value->optValue<std::string>("type", "") != "STRING_REF") return "";
    Array::Ptr units = strings_->getObject(value->getValue<unsigned>("value"))->getArray("bytes");
    std::string out;
    for (size_t i = 0; !units.isNull() && i < units->size(); ++i)
      out += static_cast<char>(units->get(static_cast<unsigned>(i)).convert<int>());
    return out;
  }
  size_t strings() const { return strings_.isNull() ? 0 : strings_->size(); }
  std::string stringAt(size_t i) const {
    Object::Ptr value = new Object();
    value->set("type", "STRING_REF");
    value->set("value", static_cast<int>(i));
    return text(value);
  }

  // The index of the first frame of the hit's first thread that runs the
  // method; -1 when none does.
  static int frameOf(const HitV5::PHitV5& hit, const std::string& method) {
    const HitV5::PHitV5MetadataStack& stack = hit.public_metadata().thread_list().threads(0).stack();
    for (int i = 0; i < stack.frames_size(); ++i)
      if (stack.frames(i).method_name() == method) return i;
    return -1;
  }

  // The local objects of the first frame of the hit's first thread that
  // runs the method, as recorded; null when no frame does or it has none.
  Array::Ptr frameLocals(const HitV5::PHitV5& hit, const std::string& method) const {
    const int frameIndex = frameOf(hit, method);
    if (frameIndex < 0) return nullptr;
    Object::Ptr frame =
        thread()->getObject("stack")->getArray("frames")->getObject(static_cast<unsigned>(frameIndex));
    return frame.isNull() ? nullptr : frame->getArray("locals");
  }

  // The pool entries of the named locals of the first frame of the hit's
  // first thread that runs the method; empty when no frame does.
  std::map<std::string, Object::Ptr> localsOf(const HitV5::PHitV5& hit, const std::string& method) const {
    std::map<std::string, Object::Ptr> entries;
    Array::Ptr locals = frameLocals(hit, method);
    for (size_t i = 0; !locals.isNull() && i < locals->size(); ++i) {
      Object::Ptr local = locals->getObject(static_cast<unsigned>(i));
      if (local->has("name")) entries[local->getValue<std::string>("name")] = entryOf(local);
    }
    return entries;
  }

 private:
  Object::Ptr root_;
  Array::Ptr objects_;
  Array::Ptr strings_;
};

}  // namespace ostrel_test
