#include "classfile/StackMapTable.h"

#include <algorithm>
#include <cstddef>

namespace RUD {

namespace {

template <typename T>
StackMapFrame* createFrame(LabelsMapper* m, unsigned char type) {
  StackMapFrame* f = new (m) T(m, static_cast<u1>(type));
  f->readByte = type;
  return f;
}

Context* contextOf(LabelsMapper* m) {
  return m ? m->context() : nullptr;
}

// Each entry is preceded by a mark of where it lives, so that delete knows
// whether to free it; the header keeps the entry's alignment.
constexpr size_t HEADER = alignof(std::max_align_t);
constexpr unsigned char ON_HEAP = 0;
constexpr unsigned char IN_ARENA = 1;

unsigned char* putU2(unsigned char* p, u2 v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
  return p + 2;
}

// A frame's type byte, then its offset delta when the form has one: the
// short form below `limit` (the delta added to `base`), else `extended` and
// the delta.
unsigned char* putDelta(unsigned char* p, u2 delta, u1 base, u1 limit, u1 extended) {
  if (delta < limit) {
    *p = static_cast<unsigned char>(base + delta);
    return p + 1;
  }
  *p = extended;
  return putU2(p + 1, delta);
}

// A list's types as StackMapFrame::write puts them (room for three bytes
// each checked by the caller); on an uninitialized type whose label has no
// position, `unplaced` is set and the type's place returned.
unsigned char* putTypes(unsigned char* p, const VerificationTypes& list, LabelsMapper* m, bool& unplaced) {
  for (const VerificationType& t : list) {
    u2 index = t.index;
    if (t.tag == VerificationType::UninitializedTag) {
      VerificationType copy(t);
      if (copy.index == 0xFFFF && m && !m->placed(copy.label)) {
        unplaced = true;
        return p;
      }
      copy.update(m);
      index = copy.index;
    }
    *p++ = t.tag;
    if (t.hasIndex()) {
      p = putU2(p, index);
    }
  }
  return p;
}

bool roomFor(const unsigned char* p, const unsigned char* end, size_t n) {
  return static_cast<size_t>(end - p) >= n;
}

// Whether an entry's types and a frame's types from `from` on write the same
// bytes: the same tags, an object's pool index (one without is never the
// same: the writer gives it one), a placed `new` label.
bool sameTypes(const VerificationTypes& entry, const VerificationTypes& frame, size_t from, LabelsMapper* m) {
  if (from > frame.size() || frame.size() - from != entry.size()) {
    return false;
  }
  for (size_t i = 0; i < entry.size(); ++i) {
    const VerificationType& a = entry[i];
    const VerificationType& b = frame[from + i];
    if (a.tag != b.tag) {
      return false;
    }
    if (a.tag == VerificationType::ObjectTag) {
      if (a.index == 0xFFFF || a.index != b.index) {
        return false;
      }
    } else if (a.tag == VerificationType::UninitializedTag) {
      if (a.index != 0xFFFF || b.index != 0xFFFF || a.label != b.label || m == nullptr ||
          !m->placed(a.label)) {
        return false;
      }
    }
  }
  return true;
}

template <typename T>
StackMapFrame* copyOf(const T& entry, LabelsMapper* m) {
  T* e = new (m) T(entry);
  e->mapper = m;
  return e;
}

}  // namespace

void* StackMapFrame::operator new(size_t size, LabelsMapper* m) {
  Context* c = contextOf(m);
  if (c == nullptr) {
    return operator new(size);
  }
  unsigned char* p = static_cast<unsigned char*>(c->arena.allocate(HEADER + size, HEADER));
  p[0] = IN_ARENA;
  return p + HEADER;
}

void* StackMapFrame::operator new(size_t size) {
  unsigned char* p = static_cast<unsigned char*>(::operator new(HEADER + size));
  p[0] = ON_HEAP;
  return p + HEADER;
}

void StackMapFrame::operator delete(void* entry) {
  if (entry == nullptr) {
    return;
  }
  unsigned char* p = static_cast<unsigned char*>(entry) - HEADER;
  if (p[0] == ON_HEAP) {
    ::operator delete(p);
  }
}

// Only called when a constructor throws after `new (m)`.
void StackMapFrame::operator delete(void* entry, LabelsMapper*) {
  operator delete(entry);
}

ArenaAllocator<VerificationType> StackMapFrame::typesOf(LabelsMapper* m) {
  return typesIn(contextOf(m));
}

StackMapFrame StackMapFrame::Invalid(nullptr);

// Each key is the upper end of the type bytes its kind serves.
const bool StackMapFrameSame::registered =
    StackMapFrameFactory::registerType(UPPER_BOUND_FRAME - 1, &createFrame<StackMapFrameSame>);
const bool StackMapFrameSame::registeredEx =
    StackMapFrameFactory::registerType(EXTENDED_FRAME, &createFrame<StackMapFrameSame>);
const bool StackMapFrameSame1Stack::registered =
    StackMapFrameFactory::registerType(UPPER_BOUND_FRAME - 1, &createFrame<StackMapFrameSame1Stack>);
const bool StackMapFrameSame1Stack::registeredEx =
    StackMapFrameFactory::registerType(EXTENDED_FRAME, &createFrame<StackMapFrameSame1Stack>);
const bool StackMapFrameChop::registered =
    StackMapFrameFactory::registerType(HIGH_BOUND_TAG - 1, &createFrame<StackMapFrameChop>);
const bool StackMapFrameAppend::registered =
    StackMapFrameFactory::registerType(254, &createFrame<StackMapFrameAppend>);
const bool StackMapFrameFull::registered =
    StackMapFrameFactory::registerType(FRAME_TAG, &createFrame<StackMapFrameFull>);

// ---- lists ----

void StackMapFrame::write(ClassBytesStream& s, const VerificationTypes& list, bool withCount,
                          LabelsMapper* m) {
  if (withCount) {
    s << static_cast<u2>(list.size());
  }
  for (const VerificationType& t : list) {
    if (s.error) {
      return;
    }
    if (t.tag != VerificationType::UninitializedTag) {
      // Nothing to map: written as it stands, without a copy of its name.
      s << t;
      continue;
    }
    VerificationType copy(t);
    if (copy.index == 0xFFFF && m && !m->placed(copy.label)) {
      s.error = true;
      return;
    }
    copy.update(m);
    s << copy;
  }
}

void StackMapFrame::read(ClassBytesStream& s, VerificationTypes& list, LabelsMapper* m) {
  u2 count = 0;
  s >> count;
  if (!s.error) {
    read(s, list, count, m);
  }
}

void StackMapFrame::read(ClassBytesStream& s, VerificationTypes& list, u2 count, LabelsMapper* m) {
  // Each type takes at least one byte: a count the table cannot back
  // reserves no more than the bytes left.
  list.reserve(list.size() + std::min<size_t>(count, s.remaining()));
  // A type's fields read here, as operator>> reads them, and only an
  // uninitialized type mapped: a call each per type was most of a list's
  // cost.
  for (unsigned i = 0; i < count; ++i) {
    VerificationType t;
    s >> t.tag;
    if (!s.error && t.hasIndex()) {
      s >> t.index;
    }
    if (s.error) {
      return;
    }
    if (t.tag == VerificationType::UninitializedTag) {
      t.update(m);
    }
    list.push_back(t);
  }
}

ClassBytesStream& operator>>(ClassBytesStream& s, StackMapFrame& f) {
  if (f.hasOffsetDelta) {
    s >> f.offsetDelta;
  }
  if (!s.error) {
    f.read(s);
  }
  return s;
}

unsigned char* StackMapFrame::encode(unsigned char*, const unsigned char*, bool&) const {
  return nullptr;
}

bool StackMapFrame::writesAs(const FrameForm&, const Frame&) const {
  return false;
}

StackMapFrame* StackMapFrame::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

ClassBytesStream& operator<<(ClassBytesStream& s, const StackMapFrame& f) {
  f.write(s);
  return s;
}

// ---- kinds ----

StackMapFrameSame::StackMapFrameSame(LabelsMapper* m, u1 type) : StackMapFrame(m) {
  if (type < UPPER_BOUND_FRAME) {
    offsetDelta = type;
  } else {
    hasOffsetDelta = true;
  }
}

void StackMapFrameSame::apply(Frame& f) const {
  f.stack.clear();
}

// The short or extended form follows the delta, not the form read.
void StackMapFrameSame::write(ClassBytesStream& s) const {
  if (offsetDelta < UPPER_BOUND_FRAME) {
    s << static_cast<u1>(offsetDelta);
  } else {
    s << EXTENDED_FRAME << offsetDelta;
  }
}

unsigned char* StackMapFrameSame::encode(unsigned char* p, const unsigned char* end, bool&) const {
  if (!roomFor(p, end, 3)) {
    return nullptr;
  }
  return putDelta(p, offsetDelta, 0, UPPER_BOUND_FRAME, EXTENDED_FRAME);
}

bool StackMapFrameSame::writesAs(const FrameForm& form, const Frame&) const {
  return form.kind == FrameForm::Same;
}

u1 StackMapFrameSame::formByte() const {
  return offsetDelta < UPPER_BOUND_FRAME ? static_cast<u1>(offsetDelta) : EXTENDED_FRAME;
}

StackMapFrame* StackMapFrameSame::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

StackMapFrameSame1Stack::StackMapFrameSame1Stack(LabelsMapper* m, u1 type)
    : StackMapFrame(m), stack(typesOf(m)) {
  if (type == EXTENDED_FRAME) {
    hasOffsetDelta = true;
  } else if (type < UPPER_BOUND_FRAME) {
    offsetDelta = static_cast<u2>(type - StackMapFrameSame::UPPER_BOUND_FRAME);
  }
}

void StackMapFrameSame1Stack::apply(Frame& f) const {
  f.stack.clear();
  if (!stack.empty()) {
    f.stack.push_back(stack.front());
  }
}

void StackMapFrameSame1Stack::write(ClassBytesStream& s) const {
  if (offsetDelta < UPPER_BOUND_FRAME - StackMapFrameSame::UPPER_BOUND_FRAME) {
    s << static_cast<u1>(StackMapFrameSame::UPPER_BOUND_FRAME + offsetDelta);
  } else {
    s << EXTENDED_FRAME << offsetDelta;
  }
  StackMapFrame::write(s, stack, false, mapper);
}

unsigned char* StackMapFrameSame1Stack::encode(unsigned char* p, const unsigned char* end,
                                               bool& unplaced) const {
  if (!roomFor(p, end, 3 + 3 * stack.size())) {
    return nullptr;
  }
  p = putDelta(p, offsetDelta, StackMapFrameSame::UPPER_BOUND_FRAME,
               UPPER_BOUND_FRAME - StackMapFrameSame::UPPER_BOUND_FRAME, EXTENDED_FRAME);
  return putTypes(p, stack, mapper, unplaced);
}

void StackMapFrameSame1Stack::read(ClassBytesStream& s) {
  StackMapFrame::read(s, stack, 1, mapper);
}

bool StackMapFrameSame1Stack::writesAs(const FrameForm& form, const Frame& frame) const {
  return form.kind == FrameForm::Same1Stack && sameTypes(stack, frame.stack, 0, mapper);
}

u1 StackMapFrameSame1Stack::formByte() const {
  return offsetDelta < UPPER_BOUND_FRAME - StackMapFrameSame::UPPER_BOUND_FRAME
             ? static_cast<u1>(StackMapFrameSame::UPPER_BOUND_FRAME + offsetDelta)
             : EXTENDED_FRAME;
}

StackMapFrame* StackMapFrameSame1Stack::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

StackMapFrameChop::StackMapFrameChop(LabelsMapper* m, int n) : StackMapFrame(m), count(static_cast<u2>(n)) {}

StackMapFrameChop::StackMapFrameChop(LabelsMapper* m, u1 type)
    : StackMapFrame(m), count(static_cast<u2>(HIGH_BOUND_TAG - type)) {
  hasOffsetDelta = true;
}

// A malformed table may chop more locals than there are: chop them all.
void StackMapFrameChop::apply(Frame& f) const {
  size_t n = count < f.locals.size() ? count : f.locals.size();
  f.locals.resize(f.locals.size() - n);
  f.stack.clear();
}

void StackMapFrameChop::write(ClassBytesStream& s) const {
  s << static_cast<u1>(HIGH_BOUND_TAG - count) << offsetDelta;
}

unsigned char* StackMapFrameChop::encode(unsigned char* p, const unsigned char* end, bool&) const {
  if (!roomFor(p, end, 3)) {
    return nullptr;
  }
  *p = static_cast<u1>(HIGH_BOUND_TAG - count);
  return putU2(p + 1, offsetDelta);
}

bool StackMapFrameChop::writesAs(const FrameForm& form, const Frame&) const {
  return form.kind == FrameForm::Chop && form.count == count;
}

u1 StackMapFrameChop::formByte() const {
  return static_cast<u1>(HIGH_BOUND_TAG - count);
}

StackMapFrame* StackMapFrameChop::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

StackMapFrameAppend::StackMapFrameAppend(LabelsMapper* m, const VerificationTypes& l, int prefix)
    : StackMapFrame(m), locals(typesOf(m)) {
  if (prefix >= 0 && static_cast<size_t>(prefix) < l.size()) {
    locals.assign(l.begin() + prefix, l.end());
  }
  count = static_cast<u2>(locals.size());
}

StackMapFrameAppend::StackMapFrameAppend(LabelsMapper* m, u1 type)
    : StackMapFrame(m), count(static_cast<u2>(type - LOW_BOUND_TAG)), locals(typesOf(m)) {
  hasOffsetDelta = true;
}

void StackMapFrameAppend::apply(Frame& f) const {
  f.locals.insert(f.locals.end(), locals.begin(), locals.end());
  f.stack.clear();
}

void StackMapFrameAppend::write(ClassBytesStream& s) const {
  s << static_cast<u1>(LOW_BOUND_TAG + count) << offsetDelta;
  StackMapFrame::write(s, locals, false, mapper);
}

unsigned char* StackMapFrameAppend::encode(unsigned char* p, const unsigned char* end, bool& unplaced) const {
  if (!roomFor(p, end, 3 + 3 * locals.size())) {
    return nullptr;
  }
  *p = static_cast<u1>(LOW_BOUND_TAG + count);
  p = putU2(p + 1, offsetDelta);
  return putTypes(p, locals, mapper, unplaced);
}

void StackMapFrameAppend::read(ClassBytesStream& s) {
  StackMapFrame::read(s, locals, count, mapper);
}

bool StackMapFrameAppend::writesAs(const FrameForm& form, const Frame& frame) const {
  return form.kind == FrameForm::Append && count == locals.size() &&
         sameTypes(locals, frame.locals, form.count, mapper);
}

u1 StackMapFrameAppend::formByte() const {
  return static_cast<u1>(LOW_BOUND_TAG + count);
}

StackMapFrame* StackMapFrameAppend::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

StackMapFrameFull::StackMapFrameFull(LabelsMapper* m, u1)
    : StackMapFrame(m), locals(typesOf(m)), stack(typesOf(m)) {
  hasOffsetDelta = true;
}

// Into the frame's own lists: a new frame per full entry left the running
// frame's storage behind in the class's memory.
void StackMapFrameFull::apply(Frame& f) const {
  Context* c = contextOf(mapper);
  f.context = c;
  f.valid = true;
  f.locals.assign(locals.begin(), locals.end());
  f.stack.assign(stack.begin(), stack.end());
  if (c != nullptr && c->klass != nullptr) {
    Frame::updateVerificationTypeVector(c->pool(), f.locals);
    Frame::updateVerificationTypeVector(c->pool(), f.stack);
  }
}

void StackMapFrameFull::write(ClassBytesStream& s) const {
  s << FRAME_TAG << offsetDelta;
  StackMapFrame::write(s, locals, true, mapper);
  StackMapFrame::write(s, stack, true, mapper);
}

unsigned char* StackMapFrameFull::encode(unsigned char* p, const unsigned char* end, bool& unplaced) const {
  if (!roomFor(p, end, 7 + 3 * (locals.size() + stack.size()))) {
    return nullptr;
  }
  *p = FRAME_TAG;
  p = putU2(p + 1, offsetDelta);
  p = putU2(p, static_cast<u2>(locals.size()));
  p = putTypes(p, locals, mapper, unplaced);
  if (unplaced) {
    return p;
  }
  p = putU2(p, static_cast<u2>(stack.size()));
  return putTypes(p, stack, mapper, unplaced);
}

void StackMapFrameFull::read(ClassBytesStream& s) {
  StackMapFrame::read(s, locals, mapper);
  if (!s.error) {
    StackMapFrame::read(s, stack, mapper);
  }
}

bool StackMapFrameFull::writesAs(const FrameForm& form, const Frame& frame) const {
  return form.kind == FrameForm::Full && sameTypes(locals, frame.locals, 0, mapper) &&
         sameTypes(stack, frame.stack, 0, mapper);
}

u1 StackMapFrameFull::formByte() const {
  return FRAME_TAG;
}

StackMapFrame* StackMapFrameFull::copyIn(LabelsMapper* m) const {
  return copyOf(*this, m);
}

// ---- the attribute ----

StackMapFrame* TypedAttribute<StackMapFrames>::readEntry(ClassBytesStream& s) const {
  StackMapFrame* f = StackMapFrameFactory::create(s, mapper);
  if (f != nullptr) {
    s >> *f;
  }
  return f;
}

void TypedAttribute<StackMapFrames>::write(ClassBytesStream& s) const {
  // What was left of a cut-short table would pass for a whole one.
  if (broken) {
    s.error = true;
    return;
  }
  if (s.error) {
    return;
  }
  // Runs are appended: a stream written inside its bytes takes the fields
  // one by one.
  if (static_cast<size_t>(s.getPosition()) != s.size()) {
    LabeledTableAttribute::write(s);
    return;
  }
  unsigned char run[512];
  unsigned char* p = run;
  const unsigned char* const end = run + sizeof run;
  auto flush = [&]() {
    if (p != run) {
      s.copyBuffer(run, static_cast<unsigned>(p - run));
      p = run;
    }
  };
  p = putU2(p, array.size());
  for (auto it = array.cbegin(); it != array.cend(); ++it) {
    const StackMapFrame& f = **it;
    if (!TypedAttribute::writable(f)) {
      flush();
      s.error = true;
      return;
    }
    bool unplaced = false;
    unsigned char* next = f.encode(p, end, unplaced);
    if (next == nullptr && p != run) {
      flush();
      next = f.encode(p, end, unplaced);
    }
    if (next == nullptr) {
      // Larger than the run, or a kind of its own: written as it stands.
      s << f;
      if (s.error) {
        return;
      }
      continue;
    }
    p = next;
    if (unplaced) {
      flush();
      s.error = true;
      return;
    }
  }
  flush();
}

void TypedAttribute<StackMapFrames>::read(ClassBytesStream& s) const {
  const size_t before = array.size();
  LabeledTableAttribute::read(s);
  readWhole = !broken && !s.error && s.remaining() == 0;
  if (labelOnRead && mapper != nullptr && !broken) {
    u2 offset = 0xFFFF;
    for (auto it = array.begin() + static_cast<std::ptrdiff_t>(before); it != array.end(); ++it) {
      offset = static_cast<u2>(offset + (*it)->offsetDelta + 1);
      (*it)->label = mapper->newLabelAt(offset);
    }
  }
}

bool TypedAttribute<StackMapFrames>::releaseAsRead() {
  if (!loaded || broken || !readWhole || getIndices().size() != 1 || array.empty()) {
    return false;
  }
  for (auto it = array.cbegin(); it != array.cend(); ++it) {
    if ((*it)->readByte != (*it)->formByte()) {
      return false;
    }
  }
  array.clear();
  loaded = false;
  labelOnRead = true;
  return true;
}

// A frame whose label never got a position describes no place of the code.
// (Frames of a code never visited have no label yet and keep the delta they
// were read with.)
bool TypedAttribute<StackMapFrames>::writable(const StackMapFrame& f) const {
  if (&f == &StackMapFrame::Invalid) {
    return false;
  }
  return f.label == LabelId::Invalid || (mapper != nullptr && mapper->placed(f.label));
}

}  // namespace RUD
