#include "classfile/StackMapTable.h"

#include <algorithm>
#include <cstddef>

namespace RUD {

namespace {

template <typename T>
StackMapFrame* createFrame(LabelsMapper* m, unsigned char type) {
  return new (m) T(m, static_cast<u1>(type));
}

Context* contextOf(LabelsMapper* m) {
  return m ? m->context() : nullptr;
}

// Each entry is preceded by a mark of where it lives, so that delete knows
// whether to free it; the header keeps the entry's alignment.
constexpr size_t HEADER = alignof(std::max_align_t);
constexpr unsigned char ON_HEAP = 0;
constexpr unsigned char IN_ARENA = 1;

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
  for (unsigned i = 0; i < count; ++i) {
    VerificationType t;
    s >> t;
    if (s.error) {
      return;
    }
    t.update(m);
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

void StackMapFrameSame1Stack::read(ClassBytesStream& s) {
  StackMapFrame::read(s, stack, 1, mapper);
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

void StackMapFrameAppend::read(ClassBytesStream& s) {
  StackMapFrame::read(s, locals, count, mapper);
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

void StackMapFrameFull::read(ClassBytesStream& s) {
  StackMapFrame::read(s, locals, mapper);
  if (!s.error) {
    StackMapFrame::read(s, stack, mapper);
  }
}

// ---- the attribute ----

StackMapFrame* TypedAttribute<StackMapFrames>::readEntry(ClassBytesStream& s) const {
  StackMapFrame* f = StackMapFrameFactory::create(s, mapper);
  if (f != nullptr) {
    s >> *f;
  }
  return f;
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
