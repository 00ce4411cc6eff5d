#include "classfile/CodeWriter.h"

#include "classfile/CodeBufferDecode.h"
#include "classfile/InvertedBranchFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace RUD {

namespace {

// Casts by from and to index; 0 where the JVM has no instruction.
const u1 CASTS[8][8] = {
    {0, Opcodes::i2l, Opcodes::i2f, Opcodes::i2d, 0, Opcodes::i2b, Opcodes::i2c, Opcodes::i2s},
    {Opcodes::l2i, 0, Opcodes::l2f, Opcodes::l2d, 0, 0, 0, 0},
    {Opcodes::f2i, Opcodes::f2l, 0, Opcodes::f2d, 0, 0, 0, 0},
    {Opcodes::d2i, Opcodes::d2l, Opcodes::d2f, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0}};

}  // namespace

CodeWriter::~CodeWriter() {
  for (StackMapFrame* f : frames) delete f;
}

void CodeWriter::begin() {
  calculator = &draftCalculator;
  buffer.clearNewInstructions();
  out = &buffer.draft;
  out->bytes.clear();
  out->seekTo(0);
  out->error = false;
  // The class's drafts are written into one buffer that goes from code to
  // code, taken here and given back at the end: a buffer reserved per
  // rewritten code was one allocation or more each. It keeps the length it
  // reached, so that only room it never had is zeroed (sized again from
  // empty, it was a zero fill of each code's length).
  Context* c = buffer.context();
  if (c != nullptr && c->spareBytes.capacity() > work.capacity()) {
    work.swap(c->spareBytes);
  }
  // A rewrite is about as long as the code it replaces: one allocation at
  // most instead of a doubling per few dozen bytes.
  if (work.capacity() < buffer.code.size() + 16) {
    work.reserve(std::max<size_t>(buffer.code.size() + 16, 2 * work.capacity()));
  }
  // Room for the code it replaces and a little more, within the reserved
  // storage: the class's buffer may have grown for a far larger code.
  const size_t room = std::min(work.capacity(), buffer.code.size() + 64);
  if (work.size() < room) {
    work.resize(room);
  }
  base = cursor = work.data();
  limit = base + work.size();
  pendingFrame.context = nullptr;
  pendingFrame.locals.clear();
  pendingFrame.stack.clear();
  pendingFrame.valid = false;
  pendingPosition = -1;
  pendingLabel = LabelId::Invalid;
  labelsMoved = false;
  // The first frame written is compared with the entry frame itself, asked
  // for then: most codes write no frame and need none.
  afterEntry = true;
  calculator->clear();
  // About as many label fields as the code it replaces.
  calculator->reserveReferences(buffer.calculator().references().size());
  // The labels the writer places are the decoded code's, and a few more.
  calculator->reserveLabels(buffer.labelIdsInUse() + 8);
  for (StackMapFrame* f : frames) delete f;
  frames.clear();
  framesAsRead = 0;
  framesDiffer = false;
  readFrameCount = buffer.stackMapTable.isLoaded() ? buffer.stackMapTable.size() : 0;
  readFrames = readFrameCount != 0 ? &*buffer.stackMapTable.begin() : nullptr;
}

void CodeWriter::grow(size_t n) {
  const size_t written = static_cast<size_t>(cursor - base);
  // The reserved storage first: the buffer's length may be short of it.
  const size_t need = written + n + 64;
  work.resize(need <= work.capacity() ? work.capacity() : std::max(2 * work.size(), need));
  base = work.data();
  cursor = base + written;
  limit = base + work.size();
}

void CodeWriter::trimDraft() {
  const size_t written = static_cast<size_t>(cursor - base);
  out->bytes.swap(work);
  out->bytes.resize(written);
  out->seekTo(static_cast<int>(written));
  base = cursor = limit = nullptr;
}

void CodeWriter::giveBackWork() {
  Context* c = buffer.context();
  if (c != nullptr && work.capacity() > c->spareBytes.capacity()) {
    c->spareBytes.swap(work);
  }
  base = cursor = limit = nullptr;
}

void CodeWriter::unsupported(const char* what) {
  out->error = true;
  buffer.markError(false, std::string("Failed to add ") + what + " instruction. Unsupported kind.");
}

bool CodeWriter::notIndexed(const char* what) {
  // -1 comes from a full pool, but also from a constant the code names by
  // an index outside the pool or of the wrong kind: only the first is a
  // full pool.
  Context* c = buffer.context();
  const bool full = c != nullptr && c->klass != nullptr && c->pool().slotCount() >= 0xFFFF;
  buffer.markError(
      false, std::string("Failed to add ") + what + " instruction" +
                 (full ? ". Too many constant pool entries."
                       : " in " + buffer.where(position()) + ": no constant of that kind at its index."));
  return false;
}

void CodeWriter::widePoolForm(int index, const char* what) {
  if (!indexed(index, what)) return;
  op(Opcodes::ldc2_w);
  u2Out(static_cast<u2>(index));
}

int CodeWriter::addedString(std::string_view v) {
  return ConstPool::constantIndex(constString(std::string(v)));
}

void CodeWriter::pooledInt(int32_t value) {
  int i = buffer.hintedIndex(pool, ConstantInteger::TAG, static_cast<u4>(value));
  poolForm(i != -1 ? i : ConstPool::constantIndex(constInteger(value)), LOAD_CONSTANT);
}

void CodeWriter::loadConstant(const ConstantDynamic& v) {
  if (v.descriptor == "J" || v.descriptor == "D") {
    widePoolForm(ConstPool::constantIndex(v), LOAD_CONSTANT);
  } else {
    poolForm(ConstPool::constantIndex(v), LOAD_CONSTANT);
  }
}

void CodeWriter::loadConstant(const Java::Long& v) {
  if (v.value == 0 || v.value == 1) {
    op(static_cast<u1>(Opcodes::lconst_0 + v.value));
  } else {
    int i = buffer.hintedIndex(pool, ConstantLong::TAG, static_cast<u8>(v.value));
    widePoolForm(i != -1 ? i : ConstPool::constantIndex(constLong(v.value)), LOAD_CONSTANT);
  }
}

void CodeWriter::loadConstant(const Java::Float& v) {
  // Negative zero and NaN must keep their bits: only the pool holds them.
  if (!std::signbit(v.value) && (v.value == 0.0f || v.value == 1.0f || v.value == 2.0f)) {
    op(static_cast<u1>(Opcodes::fconst_0 + static_cast<int>(v.value)));
  } else {
    u4 bits;
    std::memcpy(&bits, &v.value, sizeof bits);
    int i = buffer.hintedIndex(pool, ConstantFloat::TAG, bits);
    poolForm(i != -1 ? i : ConstPool::constantIndex(constFloat(v.value)), LOAD_CONSTANT);
  }
}

void CodeWriter::loadConstant(const Java::Double& v) {
  if (!std::signbit(v.value) && (v.value == 0.0 || v.value == 1.0)) {
    op(static_cast<u1>(Opcodes::dconst_0 + static_cast<int>(v.value)));
  } else {
    u8 bits;
    std::memcpy(&bits, &v.value, sizeof bits);
    int i = buffer.hintedIndex(pool, ConstantDouble::TAG, bits);
    widePoolForm(i != -1 ? i : ConstPool::constantIndex(constDouble(v.value)), LOAD_CONSTANT);
  }
}

void CodeWriter::castPrimitive(const Java::Type& from, const Java::Type& to) {
  u1 code = from.index < 8 && to.index < 8 ? CASTS[from.index][to.index] : 0;
  if (code == 0) return unsupported("Cast");
  op(code);
}

void CodeWriter::reference(int32_t instruction, LabelId target, LabelRef::Type type, bool wide) {
  int32_t field = position();
  calculator->addReference(field, field - instruction, target, type);
  if (wide) {
    u4Out(static_cast<u4>(0));
  } else {
    u2Out(static_cast<u2>(0));
  }
}

void CodeWriter::jump(LabelId target) {
  int32_t pos = position();
  op(Opcodes::goto_);
  reference(pos, target, LabelRef::Widenable, false);
}

void CodeWriter::jsr(LabelId target) {
  int32_t pos = position();
  op(Opcodes::jsr);
  reference(pos, target, LabelRef::Widenable, false);
}

void CodeWriter::conditionalJump(Opcodes::Value o, LabelId target) {
  int32_t pos = position();
  op(o);
  // Out of reach, it becomes the opposite condition over a goto_w.
  reference(pos, target, InvertedBranchFrames::inverse(o) != 0 ? LabelRef::Invertible : LabelRef::Short,
            false);
}

void CodeWriter::newPrimArray(const Java::Type& t) {
  if (t.code < 4 || t.code > 11) return unsupported("New array");
  op(Opcodes::newarray);
  op(static_cast<u1>(t.code));
}

void CodeWriter::newDimArray(const ConstantClass& type, u1 dimensions) {
  int i = ConstPool::constantIndex(type);
  if (!indexed(i, "New dimensional array")) return;
  op(Opcodes::multianewarray);
  u2Out(static_cast<u2>(i));
  op(dimensions);
}

void CodeWriter::invoke(const ConstantInvokeDynamic& site) {
  int i = ConstPool::constantIndex(site);
  if (!indexed(i, "Invoke dynamic")) return;
  op(Opcodes::invokedynamic);
  u2Out(static_cast<u2>(i));
  u2Out(0);
}

void CodeWriter::ret(u2 index) {
  if (index <= 255) {
    op(Opcodes::ret);
    op(static_cast<u1>(index));
  } else {
    op(Opcodes::wide);
    op(Opcodes::ret);
    u2Out(index);
  }
}

void CodeWriter::switchCase(std::vector<int32_t>& keys, std::vector<LabelId>& targets,
                            LabelId defaultTarget) {
  const int32_t pos = position();
  const bool table = !keys.empty() && static_cast<int64_t>(keys.size()) ==
                                          static_cast<int64_t>(keys.back()) - keys.front() + 1;
  calculator->addSwitch(pos + 1);
  op(table ? Opcodes::tableswitch : Opcodes::lookupswitch);
  for (int32_t k = LabelsRefCalculator::padding(pos + 1); k > 0; --k) op(0);
  reference(pos, defaultTarget, LabelRef::Long, true);
  LabelId none = LabelId::Invalid;
  if (table) {
    u4Out(static_cast<u4>(keys.front()));
    u4Out(static_cast<u4>(keys.back()));
    for (LabelId t : targets) reference(pos, t, LabelRef::Long, true);
  } else {
    u4Out(static_cast<u4>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
      u4Out(static_cast<u4>(keys[i]));
      reference(pos, i < targets.size() ? targets[i] : none, LabelRef::Long, true);
    }
  }
}

void CodeWriter::givePoolIndices(ConstPool* pool, VerificationTypes& list) {
  if (pool == nullptr) return;
  for (VerificationType& t : list) {
    if (t.tag == VerificationType::ObjectTag && t.index == 0xFFFF && !t.className.empty()) {
      int i = pool->addClass(t.className);
      if (i >= 0) t.index = static_cast<u2>(i);
    }
  }
}

// Only what the entry writes needs pool indices: giving them to every
// parameter class of the entry frame added, over the JDK 17 image, about half
// a megabyte of class constants that no frame named.
void CodeWriter::givePoolIndices(ConstPool* pool, StackMapFrame& entry) {
  if (VerificationTypes* locals = entry.writtenLocals()) {
    givePoolIndices(pool, *locals);
  }
  if (VerificationTypes* stack = entry.writtenStack()) {
    givePoolIndices(pool, *stack);
  }
}

static const ConstPool* poolOf(LabelsMapper* mapper) {
  Context* c = mapper != nullptr ? mapper->context() : nullptr;
  return c != nullptr && c->klass != nullptr ? &c->pool() : nullptr;
}

void CodeWriter::copyReadFrames() {
  framesDiffer = true;
  frames.reserve(std::max(readFrameCount, framesAsRead + 1));
  for (size_t i = 0; i < framesAsRead; ++i) {
    frames.push_back(readFrames[i]->copyIn(&buffer));
  }
}

void CodeWriter::emitPending() {
  const Frame& previous = afterEntry ? buffer.entryFrame() : lastFrame;
  const FrameForm form = formOf(poolOf(&buffer), previous, pendingFrame);
  if (!framesDiffer) {
    if (framesAsRead < readFrameCount && readFrames[framesAsRead]->label == pendingLabel &&
        readFrames[framesAsRead]->writesAs(form, pendingFrame)) {
      ++framesAsRead;
    } else {
      copyReadFrames();
    }
  }
  if (framesDiffer) {
    // The entry frame's parameter classes keep their names without pool
    // indices: only the entries a written stack-map frame lists get one.
    StackMapFrame* entry = makeFrame(&buffer, form, pendingFrame);
    givePoolIndices(pool, *entry);
    entry->label = pendingLabel;
    frames.push_back(entry);
  }
  lastFrame.swap(pendingFrame);
  afterEntry = false;
  // Invalid and empty, as Frame(false), but keeping the lists' storage: the
  // next label's frame is swapped into it.
  pendingFrame.context = nullptr;
  pendingFrame.locals.clear();
  pendingFrame.stack.clear();
  pendingFrame.valid = false;
  pendingPosition = -1;
}

void CodeWriter::placeNewInstruction(u2 classIndex) {
  const LabelId atOffset = buffer.takePassingNew(classIndex);
  if (atOffset == LabelId::Invalid) return;
  const int32_t pos = position();
  const int32_t labelled = calculator->label(atOffset);
  // Not passed on (nothing can name it), or the `new` right at its label.
  if (labelled < 0 || labelled == pos) return;
  const LabelId own = buffer.newLabel();
  calculator->placeOnce(own, pos);
  buffer.newInstructionAt(atOffset, own);
  labelsMoved = true;
}

void CodeWriter::label(LabelId l, Frame& frame) {
  const int32_t pos = position();
  // A label placed already keeps its place (and its frame goes).
  if (!calculator->placeOnce(l, pos)) return;
  // A label placed where the decoded code had another (or none) means the
  // rewrite moved or added code.
  if (!labelsMoved && buffer.labelAt(static_cast<u4>(pos)) != l) labelsMoved = true;
  if (frame.valid) {
    if (pendingPosition != -1 && pendingPosition != pos) emitPending();
    pendingFrame.swap(frame);
    pendingPosition = pos;
    pendingLabel = l;
  }
}

void CodeWriter::end() {
  if (pendingPosition != -1) emitPending();
  // Each of the read table's entries written, and nothing else: the table
  // stays as it is. So does a code without one that is given no frame.
  const bool tableKept = !framesDiffer && framesAsRead == readFrameCount &&
                         (readFrameCount != 0 || buffer.stackMapTable.getIndices().empty());
  if (!tableKept && !framesDiffer && framesAsRead != 0) copyReadFrames();
  // Every label field the calculator holds, in code order (switch markers
  // name no label), gets its target's draft position: the form the label
  // scan gives the decoded code's fields.
  bool asRead = !labelsMoved && !out->error && static_cast<size_t>(position()) == buffer.code.size();
  for (const LabelRef& r : calculator->references()) {
    if (r.type == LabelRef::SwitchPadding) continue;
    const int32_t placed = calculator->label(r.target);
    if (placed < 0) {
      asRead = false;
      continue;
    }
    unsigned char* at = base + r.position;
    if (r.type == LabelRef::Long) {
      at[0] = static_cast<unsigned char>(placed >> 24);
      at[1] = static_cast<unsigned char>(placed >> 16);
      at[2] = static_cast<unsigned char>(placed >> 8);
      at[3] = static_cast<unsigned char>(placed);
    } else {
      at[0] = static_cast<unsigned char>(placed >> 8);
      at[1] = static_cast<unsigned char>(placed);
    }
  }
  // Nothing inserted, removed or changed: the same bytes with every label
  // where it was. The code keeps its bytes, labels and fields, and takes
  // only the frames (adopting the draft would copy the code and place every
  // label again for the same result).
  const size_t written = static_cast<size_t>(cursor - base);
  asRead = asRead && (written == 0 || std::memcmp(base, buffer.code.data(), written) == 0);
  if (asRead && (tableKept ? buffer.keepReadKeepingTable() : buffer.keepRead(frames))) {
    // The draft's positions stay until the next begin clears them.
    giveBackWork();
    return;
  }
  // The draft takes the written bytes (and the buffer with them, which the
  // code buffer gives back to the class once it adopted them).
  trimDraft();
  // The decoder maps frames and table labels through the buffer's
  // calculator until the visit ends: only now may the draft's replace it.
  std::swap(buffer.calculator(), draftCalculator);
  draftCalculator.clear();
  if (tableKept) {
    buffer.draftReadyKeepingTable();
  } else {
    buffer.draftReady(frames);
  }
}

bool CodeWriter::isEqual(const VerificationType& a, const VerificationType& b) {
  return isEqual(nullptr, a, b);
}

// The name of an object entry: its own, else its class constant's.
static std::string_view objectName(const ConstPool* pool, const VerificationType& t) {
  if (!t.className.empty() || pool == nullptr || t.index == 0xFFFF) return t.className;
  return pool->get<ConstantClass>(t.index).text;
}

bool CodeWriter::isEqual(const ConstPool* pool, const VerificationType& a, const VerificationType& b) {
  if (a.tag != b.tag) return false;
  if (a.tag == VerificationType::UninitializedTag) {
    // Label form on both sides: the `new` each names.
    if (a.index == 0xFFFF && b.index == 0xFFFF) return a.label == b.label;
    return a.index == b.index;
  }
  if (a.tag == VerificationType::ObjectTag) {
    if (a.index != 0xFFFF && a.index == b.index) return true;
    // An entry-frame parameter carries its name before it has an index;
    // an entry read from a table may carry its index before its name.
    if (a.index != 0xFFFF && b.index != 0xFFFF) return false;
    const std::string_view an = objectName(pool, a);
    return !an.empty() && an == objectName(pool, b);
  }
  return true;
}

bool CodeWriter::isEqual(const VerificationTypes& a, const VerificationTypes& b) {
  return a.size() == b.size() && isEqual(nullptr, a, b, a.size());
}

bool CodeWriter::isEqual(const VerificationTypes& a, const VerificationTypes& b, size_t count) {
  return isEqual(nullptr, a, b, count);
}

bool CodeWriter::isEqual(const ConstPool* pool, const VerificationTypes& a, const VerificationTypes& b,
                         size_t count) {
  if (a.size() < count || b.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    const VerificationType& x = a[i];
    const VerificationType& y = b[i];
    if (x.tag != y.tag) return false;
    // The tags below Object carry nothing else; an object entry with the
    // same pool index is the same class. Only the rest compare further.
    if (x.tag < VerificationType::ObjectTag) continue;
    if (x.tag == VerificationType::ObjectTag) {
      if (x.index != 0xFFFF && x.index == y.index) continue;
      // The same text, as an entry frame's parameter is in every frame that
      // keeps it, unless both carry different indices.
      if ((x.index == 0xFFFF || y.index == 0xFFFF) && !x.className.empty() &&
          x.className.data() == y.className.data() && x.className.size() == y.className.size()) {
        continue;
      }
    }
    if (!isEqual(pool, x, y)) return false;
  }
  return true;
}

StackMapFrame* CodeWriter::calcFramesDiff(LabelsMapper* mapper, const Frame& p, const Frame& f) {
  return makeFrame(mapper, formOf(poolOf(mapper), p, f), f);
}

FrameForm CodeWriter::formOf(const ConstPool* pool, const Frame& p, const Frame& f) {
  FrameForm form;
  const size_t stack = f.stack.size();
  if (stack == 1 && p.locals.size() == f.locals.size() &&
      isEqual(pool, p.locals, f.locals, f.locals.size())) {
    form.kind = FrameForm::Same1Stack;
    return form;
  }
  if (stack == 0) {
    const int64_t d = static_cast<int64_t>(f.locals.size()) - static_cast<int64_t>(p.locals.size());
    if (d >= -3 && d <= 3 && isEqual(pool, p.locals, f.locals, std::min(p.locals.size(), f.locals.size()))) {
      if (d < 0) {
        form.kind = FrameForm::Chop;
        form.count = static_cast<u2>(-d);
      } else if (d == 0) {
        form.kind = FrameForm::Same;
      } else {
        form.kind = FrameForm::Append;
        form.count = static_cast<u2>(p.locals.size());
      }
      return form;
    }
  }
  return form;
}

StackMapFrame* CodeWriter::makeFrame(LabelsMapper* mapper, const FrameForm& form, const Frame& f) {
  switch (form.kind) {
    case FrameForm::Same1Stack:
      return new (mapper) StackMapFrameSame1Stack(mapper, f.stack);
    case FrameForm::Chop:
      return new (mapper) StackMapFrameChop(mapper, static_cast<int>(form.count));
    case FrameForm::Same:
      return new (mapper) StackMapFrameSame(mapper);
    case FrameForm::Append:
      return new (mapper) StackMapFrameAppend(mapper, f.locals, static_cast<int>(form.count));
    case FrameForm::Full:
      break;
  }
  return new (mapper) StackMapFrameFull(mapper, f);
}

u1 CodeWriter::calcNumArgs(std::string_view d) {
  u1 n = 0;
  if (d.empty() || d[0] != '(') return 0;
  for (size_t i = 1; i < d.size() && d[i] != ')'; ++i) {
    char c = d[i];
    if (c == 'D' || c == 'J') {
      n = static_cast<u1>(n + 2);
      continue;
    }
    n = static_cast<u1>(n + 1);
    if (c == '[') {
      while (i + 1 < d.size() && d[i + 1] == '[') ++i;
      ++i;
      c = i < d.size() ? d[i] : ')';
    }
    if (c == 'L') {
      while (i < d.size() && d[i] != ';') ++i;
    }
  }
  return n;
}

// The decoder with the writer's calls bound (see CodeBuffer::visit).
template bool CodeBuffer::decode<CodeWriter>(CodeWriter&);

}  // namespace RUD
