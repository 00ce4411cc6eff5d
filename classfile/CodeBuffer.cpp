#include "classfile/CodeBuffer.h"

#include "classfile/Class.h"
#include "classfile/CodeBufferDecode.h"
#include "classfile/CodeWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>

namespace RUD {

// Instantiated with the writer's own calls in CodeWriter.cpp.
extern template bool CodeBuffer::decode<CodeWriter>(CodeWriter&);

namespace {

u2 readU2(const unsigned char* b, size_t p) {
  return static_cast<u2>(b[p] << 8 | b[p + 1]);
}

int32_t readS4(const unsigned char* b, size_t p) {
  return static_cast<int32_t>(static_cast<u4>(b[p]) << 24 | static_cast<u4>(b[p + 1]) << 16 |
                              static_cast<u4>(b[p + 2]) << 8 | b[p + 3]);
}

void putU2(std::vector<unsigned char>& b, size_t p, u2 v) {
  b[p] = static_cast<unsigned char>(v >> 8);
  b[p + 1] = static_cast<unsigned char>(v);
}

void putS4(std::vector<unsigned char>& b, size_t p, int32_t v) {
  u4 u = static_cast<u4>(v);
  b[p] = static_cast<unsigned char>(u >> 24);
  b[p + 1] = static_cast<unsigned char>(u >> 16);
  b[p + 2] = static_cast<unsigned char>(u >> 8);
  b[p + 3] = static_cast<unsigned char>(u);
}

// Each offset that encoded debug-table entries name, in order: an entry's
// start, and with ranges the end of the range it covers too.
template <typename Label>
void forEachEntryOffset(const unsigned char* entries, u4 count, u4 size, bool ranges, Label&& label) {
  const unsigned char* const end = entries + static_cast<size_t>(count) * size;
  for (; entries != end; entries += size) {
    const u4 start = static_cast<u4>(entries[0] << 8 | entries[1]);
    label(start);
    if (ranges) {
      label(start + static_cast<u4>(entries[2] << 8 | entries[3]));
    }
  }
}

// The length of the instruction at pc, 0 when it runs past the end or its
// wide prefix takes no such instruction.
size_t instructionLength(const unsigned char* b, size_t n, size_t pc) {
  const u1 op = b[pc];
  size_t len = Opcodes::Sizes[op];
  if (op == Opcodes::wide) {
    if (pc + 1 >= n) return 0;
    const u1 next = b[pc + 1];
    const bool local = (next >= Opcodes::iload && next <= Opcodes::aload) ||
                       (next >= Opcodes::istore && next <= Opcodes::astore) || next == Opcodes::ret;
    if (!local && next != Opcodes::iinc) return 0;
    len = local ? 4 : 6;
  } else if (op == Opcodes::tableswitch || op == Opcodes::lookupswitch) {
    const size_t p = pc + 1 + static_cast<size_t>(LabelsRefCalculator::padding(static_cast<int32_t>(pc + 1)));
    if (p + (op == Opcodes::tableswitch ? 12 : 8) > n) return 0;
    auto s4 = [b](size_t at) {
      return static_cast<int32_t>(static_cast<u4>(b[at]) << 24 | static_cast<u4>(b[at + 1]) << 16 |
                                  static_cast<u4>(b[at + 2]) << 8 | b[at + 3]);
    };
    if (op == Opcodes::tableswitch) {
      const int64_t low = s4(p + 4);
      const int64_t high = s4(p + 8);
      const int64_t entries = low <= high ? high - low + 1 : 0;
      if (entries > static_cast<int64_t>((n - p - 12) / 4)) return 0;
      len = p + 12 + 4 * static_cast<size_t>(entries) - pc;
    } else {
      const int32_t pairs = s4(p + 4);
      if (pairs < 0 || static_cast<size_t>(pairs) > (n - p - 8) / 8) return 0;
      len = p + 8 + 8 * static_cast<size_t>(pairs) - pc;
    }
  }
  return pc + len <= n ? len : 0;
}

}  // namespace

CodeBuffer::CodeBuffer(Context* c, Attributes& owner)
    : Contextable(c),
      stackMapTable(owner, "StackMapTable", this),
      aliases(ArenaAllocator<int32_t>(arena())),
      labelsByOffset(ArenaAllocator<Slot>(arena())),
      originalLabels(ArenaAllocator<Slot>(arena())),
      refCalculator(arena()),
      running(c),
      labelFrame(c),
      entryCache(c) {}

// ---- labels ----

LabelId CodeBuffer::newLabel() {
  countIdWithoutSlot();
  return LabelId(nextLabel++);
}

void CodeBuffer::countIdWithoutSlot() {
  if (++idBound > 0xFFFF && denseLimit != 0) {
    dropDense();
  }
}

CodeBuffer::Slot* CodeBuffer::labelSlot(u4 offset) {
  if (offset >= denseLimit) {
    return nullptr;
  }
  if (offset >= labelsByOffset.size()) {
    size_t n =
        std::max<size_t>({static_cast<size_t>(offset) + 1, code.size() + 1, 2 * labelsByOffset.size()});
    n = std::min<size_t>(n, denseLimit);
    idBound += n - labelsByOffset.size();
    if (idBound > 0xFFFF) {
      dropDense();
      return nullptr;
    }
    growSlots(labelsByOffset, n);
  }
  return &labelsByOffset[offset];
}

// Every label by offset goes to the map. A decode under way reads the
// slots it covered at its start through their storage, kept as it is:
// marked there, each offset is looked up.
void CodeBuffer::dropDense() {
  Slot* slots = labelsByOffset.data();
  for (size_t i = 0; i < labelsByOffset.size(); ++i) {
    if (slots[i].bits != 0) {
      labelsBeyond.emplace(static_cast<u4>(i), WideSlot(slots[i].bits));
    }
    slots[i].bits = 0xFFFF;
  }
  labelsByOffset.clear();
  denseLimit = 0;
}

void CodeBuffer::growSlots(Slots& slots, size_t n) {
  const size_t before = slots.size();
  if (n > before) {
    slots.resize(n);
    std::memset(static_cast<void*>(slots.data() + before), 0, (n - before) * sizeof(Slot));
  }
}

LabelId CodeBuffer::newLabelAt(u4 offset) {
  // Every offset a table names passes here, most of them more than once: an
  // offset within the slots of a code as read is answered without a call.
  if (!keptOriginal && offset < labelsByOffset.size()) {
    Slot& slot = labelsByOffset[offset];
    if (slot.bits != 0) {
      return labelOf(slot);
    }
    LabelId l(nextLabel++);
    slot = slotOf(l);
    refCalculator.addLabel(l, static_cast<int32_t>(offset));
    return l;
  }
  return newLabelAtSlow(offset);
}

void CodeBuffer::newLabelsAt(const unsigned char* entries, u4 count, u4 size, bool ranges) {
  if (keptOriginal) {
    LabelsMapper::newLabelsAt(entries, count, size, ranges);
    return;
  }
  // The debug tables' offsets before a visit, most of them labelled
  // already: newLabelAt's fast path, with no call per offset and the slots
  // read again only when the slow path may have grown them.
  Slot* slots = labelsByOffset.data();
  size_t dense = labelsByOffset.size();
  auto label = [&](u4 offset) {
    if (offset < dense) {
      Slot& slot = slots[offset];
      if (slot.bits == 0) {
        LabelId l(nextLabel++);
        slot = slotOf(l);
        refCalculator.addLabel(l, static_cast<int32_t>(offset));
      }
    } else {
      newLabelAtSlow(offset);
      slots = labelsByOffset.data();
      dense = labelsByOffset.size();
    }
  };
  forEachEntryOffset(entries, count, size, ranges, label);
}

LabelId CodeBuffer::newLabelAtSlow(u4 offset) {
  // Only tables of the code as read ask once a draft replaced it: their
  // offsets are those of the read code, whose labels followed the rewrite.
  if (keptOriginal) {
    LabelId l = originalLabelAt(offset);
    if (l != LabelId::Invalid) {
      return l;
    }
  }
  Slot* slot = labelSlot(offset);
  if (slot == nullptr) {
    WideSlot& wide = beyondSlot(offset);
    if (wide.bits != 0) {
      return labelOf(wide);
    }
    countIdWithoutSlot();
    LabelId l(nextLabel++);
    wide = slotOf(l);
    refCalculator.addLabel(l, static_cast<int32_t>(offset));
    return l;
  }
  if (slot->bits != 0) {
    return labelOf(*slot);
  }
  LabelId l(nextLabel++);
  *slot = slotOf(l);
  refCalculator.addLabel(l, static_cast<int32_t>(offset));
  return l;
}

LabelId CodeBuffer::labelBeyond(u4 offset) const {
  auto it = labelsBeyond.find(offset);
  return it == labelsBeyond.end() ? LabelId::Invalid : labelOf(it->second);
}

LabelId CodeBuffer::originalLabelAt(u4 offset) const {
  if (offset < originalLabels.size() && (originalLabels[offset].bits != 0 || originalBeyond.empty())) {
    return labelOf(originalLabels[offset]);
  }
  auto it = originalBeyond.find(offset);
  return it == originalBeyond.end() ? LabelId::Invalid : labelOf(it->second);
}

bool CodeBuffer::keepsOffset(u4 offset) const {
  if (!initialised || failed) {
    return false;
  }
  // A code kept as read has every label where the scan and the tables put
  // it: only whether the offset has one is asked.
  if (keptAsRead) {
    return labelAt(offset) != LabelId::Invalid;
  }
  LabelId l = keptOriginal ? originalLabelAt(offset) : labelAt(offset);
  if (l == LabelId::Invalid) {
    return false;
  }
  const int32_t p = refCalculator.label(resolve(l));
  return p >= 0 && static_cast<u4>(p) == offset;
}

LabelId CodeBuffer::resolve(const LabelId& l) const {
  // By id: asked for every label a table or a branch names when the code
  // is written, where a map look-up each was a tenth of the tables' cost.
  const size_t id = static_cast<size_t>(static_cast<u4>(l.id));
  if (id < aliases.size()) {
    return aliases[id] == 0 ? l : LabelId(aliases[id] - 1);
  }
  if (otherAliases.empty()) {
    return l;
  }
  auto it = otherAliases.find(l);
  return it == otherAliases.end() ? l : it->second;
}

u2 CodeBuffer::toBc(const LabelId& l) const {
  int32_t p = refCalculator.label(resolve(l));
  return p < 0 ? 0xFFFF : static_cast<u2>(p);
}

u2 CodeBuffer::newInstructionBc(const LabelId& l) const {
  const LabelId own = newInstructionLabel(l);
  return toBc(own != LabelId::Invalid ? own : l);
}

bool CodeBuffer::placed(const LabelId& l) const {
  return refCalculator.label(resolve(l)) >= 0;
}

int32_t CodeBuffer::position(const LabelId& l) const {
  const int32_t p = refCalculator.label(resolve(l));
  return p < 0 ? -1 : static_cast<u2>(p);
}

// ---- scans ----

namespace {

// The offset of the first instruction from pc on that is more than a length
// (a branch, a switch, the wide prefix), or n; past n when the last one runs
// past the end. One look-up and one test for the usual instruction: a loop
// of its own, so that it keeps its table and bytes in registers.
size_t skipPlain(const unsigned char* b, size_t pc, size_t n) {
  const unsigned char* const steps = Opcodes::Steps.of;
  // No plain instruction is longer than five bytes: while pc is more than
  // fifteen bytes before the end, the next four opcodes lie inside the code
  // and one bound test serves four steps. An instruction that is more than a
  // length steps by 0, so every step after it stays there too: only the
  // last step of the four is tested.
  constexpr size_t AHEAD = 3 * 5;
  if (n > AHEAD) {
    const size_t limit = n - AHEAD;
    while (pc < limit) {
      pc += steps[b[pc]];
      pc += steps[b[pc]];
      pc += steps[b[pc]];
      const size_t step = steps[b[pc]];
      if (step == 0) return pc;
      pc += step;
    }
  }
  while (pc < n) {
    const size_t step = steps[b[pc]];
    if (step == 0) {
      break;
    }
    pc += step;
  }
  return pc;
}

}  // namespace

// Sizes every instruction first and changes nothing unless the whole code can
// be sized: a code that fails keeps the bytes it was read with.
bool CodeBuffer::scanLabels() {
  struct Field {
    u4 position;
    u4 instruction;
    u4 target;
    bool wide;
  };
  // Most codes have a few dozen label fields: held on the stack, a vector
  // only past that (a vector per visited code was an allocation or more each).
  constexpr size_t INLINE_FIELDS = 128;
  Field inlineFields[INLINE_FIELDS];
  std::vector<Field> spilled;
  size_t count = 0;
  auto spill = [&](const Field& f) {
    if (count == INLINE_FIELDS) {
      spilled.assign(inlineFields, inlineFields + INLINE_FIELDS);
    }
    spilled.push_back(f);
  };
  auto push = [&](const Field& f) {
    if (count < INLINE_FIELDS) {
      inlineFields[count] = f;
    } else {
      spill(f);
    }
    ++count;
  };
  const unsigned char* b = code.data();
  const size_t n = code.size();
  size_t pc = 0;
  while (true) {
    pc = skipPlain(b, pc, n);
    if (pc >= n) break;
    const u1 op = b[pc];
    const u1 shape = Opcodes::Shapes[op];
    if (shape == Opcodes::WidePrefix) {
      if (pc + 1 >= n) return false;
      // Only the loads, stores, ret and iinc take the prefix.
      const u1 next = b[pc + 1];
      bool local = (next >= Opcodes::iload && next <= Opcodes::aload) ||
                   (next >= Opcodes::istore && next <= Opcodes::astore) || next == Opcodes::ret;
      if (!local && next != Opcodes::iinc) return false;
      size_t len = 1 + Opcodes::Sizes[next] + (local ? 1u : 2u);
      if (pc + len > n) return false;
      pc += len;
    } else if (shape == Opcodes::ShortBranch) {
      if (pc + 3 > n) return false;
      u4 target = static_cast<u2>(pc + static_cast<int16_t>(readU2(b, pc + 1)));
      push({static_cast<u4>(pc + 1), static_cast<u4>(pc), target, false});
      pc += 3;
    } else if (shape == Opcodes::LongBranch) {
      if (pc + 5 > n) return false;
      u4 target = static_cast<u4>(static_cast<int32_t>(pc) + readS4(b, pc + 1));
      push({static_cast<u4>(pc + 1), static_cast<u4>(pc), target, true});
      pc += 5;
    } else {
      size_t p = pc + 1 + static_cast<size_t>(LabelsRefCalculator::padding(static_cast<int32_t>(pc + 1)));
      if (p + (op == Opcodes::tableswitch ? 12 : 8) > n) return false;
      const int32_t base = static_cast<int32_t>(pc);
      auto field = [&](size_t t) {
        push({static_cast<u4>(t), static_cast<u4>(pc), static_cast<u4>(base + readS4(b, t)), true});
      };
      field(p);
      size_t end;
      if (op == Opcodes::tableswitch) {
        int64_t low = readS4(b, p + 4), high = readS4(b, p + 8);
        int64_t entries = low <= high ? high - low + 1 : 0;
        if (entries > static_cast<int64_t>((n - p - 12) / 4)) return false;
        for (int64_t i = 0; i < entries; ++i) field(p + 12 + 4 * static_cast<size_t>(i));
        end = p + 12 + 4 * static_cast<size_t>(entries);
      } else {
        int32_t pairs = readS4(b, p + 4);
        if (pairs < 0 || static_cast<size_t>(pairs) > (n - p - 8) / 8) return false;
        for (int32_t i = 0; i < pairs; ++i) field(p + 8 + 8 * static_cast<size_t>(i) + 4);
        end = p + 8 + 8 * static_cast<size_t>(pairs);
      }
      pc = end;
    }
  }
  if (pc != n) {
    return false;
  }
  refCalculator.reserveReferences(count);
  // A label per field at most, the code's start and end, one per frame.
  refCalculator.reserveLabels(static_cast<size_t>(nextLabel) + count + stackMapTable.size() + 2);
  const Field* fields = count <= INLINE_FIELDS ? inlineFields : spilled.data();
  // Branch fields are kept as targets from here on: a code still lying in
  // the class's bytes takes its own copy first.
  std::vector<unsigned char>& patched = count != 0 ? code.ownBytes() : code.bytes;
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    LabelId l = newLabelAt(f.target);
    if (f.wide) {
      putS4(patched, f.position, static_cast<int32_t>(f.target));
    } else {
      putU2(patched, f.position, static_cast<u2>(f.target));
    }
    refCalculator.addReference(static_cast<int32_t>(f.position),
                               static_cast<int32_t>(f.position - f.instruction), l,
                               f.wide ? LabelRef::Long : LabelRef::Short);
  }
  return true;
}

void CodeBuffer::scanStackMap() {
  if (!stackMapTable.hasData()) {
    return;
  }
  u2 offset = 0xFFFF;
  for (auto it = stackMapTable.begin(); it != stackMapTable.end(); ++it) {
    offset = static_cast<u2>(offset + (*it)->offsetDelta + 1);
    (*it)->label = newLabelAt(offset);
  }
}

// ---- the entry frame ----

namespace {

// Calls each(tag, name) for every parameter of a method descriptor from
// offset i on (past its '('), in order: the verification tag, and for an
// object or array its class name as a view of d. Letters that name no
// type are passed over.
template <typename Each>
void forEachParameter(std::string_view d, size_t i, Each&& each) {
  while (i < d.size() && d[i] != ')') {
    switch (d[i]) {
      case 'B':
      case 'C':
      case 'I':
      case 'S':
      case 'Z':
        each(VerificationType::IntegerTag, std::string_view());
        break;
      case 'F':
        each(VerificationType::FloatTag, std::string_view());
        break;
      case 'J':
        each(VerificationType::LongTag, std::string_view());
        break;
      case 'D':
        each(VerificationType::DoubleTag, std::string_view());
        break;
      case 'L': {
        size_t semi = d.find(';', i);
        if (semi == std::string_view::npos) semi = d.size();
        each(VerificationType::ObjectTag, d.substr(i + 1, semi - i - 1));
        i = semi;
        break;
      }
      case '[': {
        size_t j = i;
        while (j < d.size() && d[j] == '[') ++j;
        if (j < d.size() && d[j] == 'L') {
          size_t semi = d.find(';', j);
          j = semi == std::string_view::npos ? d.size() - 1 : semi;
        }
        each(VerificationType::ObjectTag, d.substr(i, j - i + 1));
        i = j;
        break;
      }
      default:
        break;
    }
    ++i;
  }
}

}  // namespace

Frame CodeBuffer::generateBaseFrame() const {
  return entryFrame();
}

CodeBuffer::EntryKey CodeBuffer::entryKey() const {
  EntryKey k;
  if (method != nullptr) {
    k.name = method->name.data();
    k.nameSize = method->name.size();
    k.descriptor = method->descriptor.data();
    k.descriptorSize = method->descriptor.size();
    k.modifiers = method->modifiers & MethodModifiers::Static;
  }
  Context* c = Contextable::context;
  if (c != nullptr && c->klass != nullptr) {
    k.className = c->klass->name.data();
    k.classNameSize = c->klass->name.size();
    k.classIndex = c->klass->nameIndex;
  }
  return k;
}

const Frame& CodeBuffer::entryFrame() const {
  const EntryKey k = entryKey();
  if (!entryMade || !(k == entryMadeFrom)) {
    makeEntryFrame(entryCache);
    entryMadeFrom = k;
    entryMade = true;
  }
  return entryCache;
}

void CodeBuffer::makeEntryFrame(Frame& f) const {
  Context* c = Contextable::context;
  f.context = c;
  f.valid = true;
  f.locals.clear();
  f.stack.clear();
  f.argumentSlots = 0;
  if (method == nullptr) {
    return;
  }
  // The parameter names are views of the method's descriptor text, which
  // lives as long as the class (the pool's, a literal or an interned copy)
  // even after a visitor gives the method another descriptor.
  std::string_view d = method->descriptor;
  size_t i = d.find('(');
  if (i == std::string_view::npos) {
    i = d.size();
  } else {
    ++i;
  }
  // Counted first, so that the list is made once at its size instead of
  // growing (and being copied) once or twice per method.
  const bool withThis = !(method->modifiers & MethodModifiers::Static);
  size_t count = withThis ? 1 : 0;
  forEachParameter(d, i, [&count](u1, std::string_view) { ++count; });
  f.locals.reserve(count);
  if (withThis) {
    if (method->name == "<init>") {
      f.locals.push_back(VerificationType::UninitializedThis);
    } else if (c != nullptr && c->klass != nullptr) {
      const Class& k = *c->klass;
      const ConstantClass& own = k.pool.get<ConstantClass>(k.nameIndex);
      if (own.tag == ConstantClass::TAG && own.text == k.name) {
        // The class's own constant is always in its pool: no need to add it.
        VerificationType t(VerificationType::ObjectTag);
        t.className = InternedName::stable(own.text);
        t.index = k.nameIndex;
        f.locals.push_back(t);
      } else {
        f.locals.push_back(VerificationType(c, k.name));
      }
    }
  }
  u2 slots = 0;
  // Parameter classes are named but not added to the pool: a visit that
  // only reads must not change the class. Whoever writes such an entry into
  // a frame resolves its name.
  forEachParameter(d, i, [&f, &slots](u1 tag, std::string_view name) {
    VerificationType t(tag);
    if (tag == VerificationType::ObjectTag) {
      t.className = InternedName::stable(name);
    } else if (tag == VerificationType::LongTag || tag == VerificationType::DoubleTag) {
      ++slots;
    }
    f.locals.push_back(t);
  });
  f.argumentSlots = static_cast<u2>(f.locals.size() + slots);
}

// ---- decoding ----

void CodeBuffer::emitLabels(u4 offset, LabelId l, CodeVisitor& v) {
  // Labels inside an instruction (a malformed table) are passed over: only
  // instruction starts and the end are asked for.
  if (l == LabelId::Invalid) {
    return;
  }
  // A label before the next frame's offset has no frame: most labels.
  if (static_cast<int32_t>(offset) < nextFrameAt) {
    passOn(l, v);
  } else {
    emitFramedLabel(offset, l, v);
  }
}

void CodeBuffer::emitFramedLabel(u4 offset, LabelId l, CodeVisitor& v) {
  while (frameCursor < visitFrameCount &&
         refCalculator.label(visitFrames[frameCursor]->label) < static_cast<int32_t>(offset)) {
    ++frameCursor;
  }
  if (frameCursor < visitFrameCount && visitFrames[frameCursor]->label == l) {
    visitFrames[frameCursor]->apply(running);
    ++frameCursor;
    frameCursorMoved();
    // The JVM refuses a frame larger than the method's limits; a damaged
    // table could otherwise grow the frame to 65535 entries and have it
    // copied at every label.
    if (running.locals.size() > visitMaxLocals || running.stack.size() > visitMaxStack) {
      markError(false, "Cannot decode the code of " + where(static_cast<int32_t>(offset)) +
                           ": its stack-map frame exceeds the method's max_locals or max_stack.");
      code.error = true;
      return;
    }
    labelFrame.assign(running);
    v.label(l, labelFrame);
  } else {
    frameCursorMoved();
    passOn(l, v);
  }
}

void CodeBuffer::passOn(LabelId l, CodeVisitor& v) {
  // Reset rather than copied from Frame::Invalid: most labels have no frame.
  noFrame.context = nullptr;
  noFrame.locals.clear();
  noFrame.stack.clear();
  noFrame.valid = false;
  v.label(l, noFrame);
}

void CodeBuffer::frameCursorMoved() {
  nextFrameAt = frameCursor < visitFrameCount ? refCalculator.label(visitFrames[frameCursor]->label)
                                              : std::numeric_limits<int32_t>::max();
}

bool CodeBuffer::visit(CodeVisitor& v) {
  if (failed || drafted) {
    return false;
  }
  if (!initialised) {
    initialised = true;
    if (!scanLabels()) {
      failed = true;
      return false;
    }
    scanStackMap();
  }
  newLabelAt(0);
  frameCursor = 0;
  // The table and the limits stay as they are until the visit ends (a writer
  // adopts its new table only then): taken once, not at every label.
  visitFrameCount = stackMapTable.size();
  visitFrames = visitFrameCount != 0 ? &*stackMapTable.begin() : nullptr;
  frameCursorMoved();
  visitMaxLocals = method != nullptr ? static_cast<u2>(method->code->max_locals) : SIZE_MAX;
  visitMaxStack = method != nullptr ? static_cast<u2>(method->code->max_stack) : SIZE_MAX;
  // Only a table's entries are applied to the running frame: a code without
  // one (most) needs no entry frame.
  if (visitFrameCount != 0) {
    running.assign(entryFrame());
  }
  code.error = false;
  code.seekTo(0);
  // A CodeVisitor of its own kind (no subclass) only passes every call on:
  // the calls go to the first visitor of the chain that does more, one
  // call less per instruction (a rewrite through an empty head calls the
  // writer itself).
  CodeVisitor* first = &v;
  while (first->next != nullptr && typeid(*first) == typeid(CodeVisitor)) {
    first = first->next;
  }
  first->begin();
  // A chain that reaches the writer alone (a rewrite through plain heads)
  // is decoded with the writer's calls bound, not dispatched one by one.
  const bool decoded =
      typeid(*first) == typeid(CodeWriter) ? decode(static_cast<CodeWriter&>(*first)) : decode(*first);
  if (!decoded || code.error) {
    code.error = false;
    return false;
  }
  emitLabels(static_cast<u4>(code.size()), labelAt(static_cast<u4>(code.size())), *first);
  if (code.error) {
    code.error = false;
    return false;
  }
  first->end();
  return true;
}

// ---- drafts and writing ----

void CodeBuffer::adoptDraft() {
  if (readPositionsWanted) {
    mapReadPositions();
  }
  // The first draft of a decoded code keeps the read code's labels.
  // The slots themselves change hands: copying them cost a store and a
  // load per code byte of every rewritten code.
  if (initialised && !drafted) {
    originalLabels.swap(labelsByOffset);
    originalBeyond.swap(labelsBeyond);
    keptOriginal = true;
  }
  initialised = true;
  drafted = true;
  keptAsRead = false;
  updated = false;
  // Copied into the code's own bytes, which hold it without growing unless
  // the rewrite is longer; the draft's buffer then serves the class's next
  // draft.
  code.reset();
  code.bytes.assign(draft.bytes.begin(), draft.bytes.end());
  code.version = draft.version;
  code.error = draft.error;
  code.seekTo(0);
  returnDraftBuffer();
  labelsByOffset.clear();
  labelsBeyond.clear();
  denseLimit = DENSE_OFFSETS;
  idBound = static_cast<size_t>(nextLabel);
  labelSlot(static_cast<u4>(std::min<size_t>(code.size(), DENSE_OFFSETS - 1)));
  aliases.clear();
  otherAliases.clear();
}

void CodeBuffer::mapReadPositions() {
  readPositionsWanted = false;
  readPositionsKept = false;
  // Only the first draft of a decoded code keeps the labels of the code as read.
  if (!initialised || drafted) {
    return;
  }
  readPositionsKept = true;
  const unsigned char* r = code.data();
  const size_t rn = code.size();
  const unsigned char* d = draft.bytes.data();
  const size_t dn = draft.bytes.size();
  readPositions.assign(rn + 1, -1);
  // A broken draft (an instruction left out) has no position to give.
  if (draft.error) {
    return;
  }
  size_t rp = 0;
  size_t dp = 0;
  while (rp < rn && dp < dn) {
    const size_t rl = instructionLength(r, rn, rp);
    const size_t dl = instructionLength(d, dn, dp);
    if (rl == 0 || dl == 0) {
      break;
    }
    readPositions[rp] = static_cast<int32_t>(dp);
    rp += rl;
    dp += dl;
  }
  if (rp == rn && dp == dn) {
    readPositions[rn] = static_cast<int32_t>(dn);
  } else {
    // The codes do not pair up instruction by instruction: no offset gets a
    // place, and the tables naming them refuse the write.
    std::fill(readPositions.begin(), readPositions.end(), -1);
  }
}

bool CodeBuffer::newLabelsAtDraft(const unsigned char* entries, u4 count, u4 size, bool ranges) {
  if (!readPositionsKept) {
    return false;
  }
  auto label = [this](u4 offset) {
    // A label the code as read had there went through the writer with its
    // instruction (or, inside one, was never placed).
    if (originalLabelAt(offset) != LabelId::Invalid) {
      return;
    }
    const LabelId l = newLabel();
    // A dense slot takes two bytes: an id past them goes to the map, which
    // originalLabelAt asks for an empty slot.
    if (offset < originalLabels.size() && fitsSlot(l)) {
      originalLabels[offset] = slotOf(l);
    } else {
      originalBeyond[offset] = slotOf(l);
    }
    if (offset < readPositions.size() && readPositions[offset] >= 0) {
      refCalculator.addLabel(l, readPositions[offset]);
      placeLabel(l, static_cast<u4>(readPositions[offset]));
    }
  };
  forEachEntryOffset(entries, count, size, ranges, label);
  return true;
}

void CodeBuffer::dropReadPositions() {
  readPositionsWanted = false;
  if (readPositionsKept) {
    readPositionsKept = false;
    std::vector<int32_t>().swap(readPositions);
  }
}

// The draft's buffer serves the class's next draft.
void CodeBuffer::returnDraftBuffer() {
  draft.bytes.clear();
  Context* c = Contextable::context;
  if (c != nullptr && draft.bytes.capacity() > c->spareBytes.capacity()) {
    c->spareBytes.swap(draft.bytes);
  }
  draft.error = false;
  draft.seekTo(0);
}

// The first label at a position is bound to it; every further one there
// stands for the first.
void CodeBuffer::placeLabel(LabelId label, u4 position) {
  if (!fitsSlot(label) && denseLimit != 0) {
    dropDense();
  }
  Slot* slot = labelSlot(position);
  if (slot == nullptr) {
    WideSlot& wide = beyondSlot(position);
    if (wide.bits == 0) {
      wide = slotOf(label);
    } else {
      alias(label, labelOf(wide));
    }
    return;
  }
  if (slot->bits == 0) {
    *slot = slotOf(label);
  } else {
    alias(label, labelOf(*slot));
  }
}

void CodeBuffer::alias(LabelId label, LabelId first) {
  // Ids this code handed out are below nextLabel; a visitor's own (any
  // value, negative too) go to the map, and so does an alias of a first
  // label whose id plus one would read as none.
  if (label.id < 0 || label.id >= nextLabel || first.id == -1 ||
      first.id == std::numeric_limits<int32_t>::max()) {
    otherAliases[label] = first;
    return;
  }
  const size_t id = static_cast<size_t>(label.id);
  if (id >= aliases.size()) {
    aliases.resize(std::max<size_t>(static_cast<size_t>(nextLabel), 2 * aliases.size()), 0);
  }
  aliases[id] = first.id + 1;
}

void CodeBuffer::adoptFrames(StackMapEntries& frames) {
  // The table keeps its place among the Code attributes (dropping and
  // re-adding it would move it to the end); without frames it goes.
  if (frames.empty()) {
    stackMapTable.clear();
  } else {
    stackMapTable.clearEntries();
  }
  for (StackMapFrame* f : frames) {
    if (!stackMapTable.hasData()) {
      stackMapTable.add();
    }
    stackMapTable.preAddition().push(f);
  }
  frames.clear();
}

void CodeBuffer::draftReady(const std::map<LabelId, u2>& positions, StackMapEntries& frames) {
  adoptDraft();
  for (const auto& p : positions) {
    placeLabel(p.first, p.second);
  }
  adoptFrames(frames);
}

void CodeBuffer::draftReady(StackMapEntries& frames) {
  draftReadyKeepingTable();
  adoptFrames(frames);
}

void CodeBuffer::draftReadyKeepingTable() {
  adoptDraft();
  refCalculator.forEachLabel(
      [this](LabelId label, int32_t position) { placeLabel(label, static_cast<u2>(position)); });
}

bool CodeBuffer::keepRead(StackMapEntries& frames) {
  if (!keepDecoded()) {
    return false;
  }
  adoptFrames(frames);
  return true;
}

bool CodeBuffer::keepReadKeepingTable() {
  if (!keepDecoded()) {
    return false;
  }
  // Every label where it was and every entry as read: nothing to encode.
  stackMapTable.releaseAsRead();
  return true;
}

bool CodeBuffer::keepDecoded() {
  if (!initialised || failed || drafted) {
    return false;
  }
  drafted = true;
  keptAsRead = true;
  updated = false;
  returnDraftBuffer();
  return true;
}

ClassBytesStream& operator>>(ClassBytesStream& s, CodeBuffer& b) {
  b.code.bytes.clear();
  b.code.error = false;
  // Code lying in the class's bytes is read there until it is changed (its
  // branch fields made targets, a draft adopted): most codes are never.
  const size_t at = static_cast<size_t>(s.getPosition()) + 4;
  u4 n = 0;
  s >> n;
  if (const unsigned char* lasting = s.error ? nullptr : s.originAt(at, n)) {
    b.code.readFrom(readOver, lasting, n);
    b.code >> seek(static_cast<int32_t>(n));
    s >> seek(static_cast<int32_t>(n));
    return s;
  }
  if (!s.error) {
    s >> seek(-4);
  }
  s >> b.code;
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const CodeBuffer& b) {
  b.writeInChunks(s);
  return s;
}

}  // namespace RUD
