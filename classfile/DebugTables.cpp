/*
 * Converts line number and local variable entries between their encoded form, which uses code
 * offsets, and a form that uses labels. Reading asks the mapper for a label at each offset, and
 * writing asks it where those labels are now, so entries follow moved code. Names and descriptors
 * stay as pool indices plus views into the pool.
 */
#include "classfile/DebugTables.h"

#include "classfile/ConstPool.h"
#include "classfile/Messages.h"

namespace RUD {

LineNumber LineNumber::Invalid;
LocalVariable LocalVariable::Invalid;
LocalVariableType LocalVariableType::Invalid;

LineNumber::LineNumber(LabelsMapper* m, u2 l) : start(m->newLabel()), line(l), mapper(m) {}

ClassBytesStream& operator>>(ClassBytesStream& s, LineNumber& e) {
  u2 startPc = 0;
  s >> startPc >> e.line;
  if (!s.error) {
    e.start = e.mapper->newLabelAt(startPc);
  }
  return s;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const LineNumber& e) {
  // Every line of every rewritten method passes here: one look-up of its
  // label, the entry's four bytes in one write.
  const int32_t at = e.mapper != nullptr ? e.mapper->position(e.start) : -1;
  // A negative position means the label has no place in the code, so the stream is marked failed
  // and nothing is written.
  if (at < 0) {
    s.error = true;
    return s;
  }
  return s << (static_cast<u4>(at) << 16 | e.line);
}

LocalVariableBase::LocalVariableBase(LabelsMapper* m, u2 slot) : index(slot), mapper(m) {
  start = m->newLabel();
  end = m->newLabel();
}

void LocalVariableBase::addNames(const std::string& n, const std::string& text, std::string_view& textView,
                                 u2& textIndex, const char* lead) {
  Context* c = mapper->context();
  // A code without a class (the shared invalid one) has no pool to name the variable in.
  const bool pool = c != nullptr && c->klass != nullptr;
  int ni = pool ? c->pool().addUtf8(n) : -1;
  int ti = pool ? c->pool().addUtf8(text) : -1;
  // A failed add gives -1, which is stored here as 65535; the int copies are kept for the test
  // below.
  nameIndex = static_cast<u2>(ni);
  textIndex = static_cast<u2>(ti);
  if (pool) {
    name = c->pool().utf8View(ni);
    textView = c->pool().utf8View(ti);
  }
  if (ni == -1 || ti == -1) {
    std::string shown = n + "(" + text + ")";
    // Also reached when there is no pool, since both indices are then -1. markError ignores a null
    // context and keeps an earlier error.
    Contextable(c).markError(false, tooManyEntries(lead, shown));
  }
}

void LocalVariableBase::read(ClassBytesStream& s, std::string_view& text, u2& textIndex) {
  u2 startPc = 0, length = 0;
  s >> startPc >> length >> nameIndex >> textIndex >> index;
  if (s.error) {
    return;
  }
  start = mapper->newLabelAt(startPc);
  // The end is exclusive: start 10 and length 6 put it at 16. The sum is wider than u2, so it
  // cannot wrap.
  end = mapper->newLabelAt(static_cast<u4>(startPc) + length);
  ConstPool& pool = mapper->context()->pool();
  name = pool.utf8View(nameIndex);
  text = pool.utf8View(textIndex);
}

void LocalVariableBase::write(ClassBytesStream& s, u2 textIndex) const {
  const int32_t from = mapper != nullptr ? mapper->position(start) : -1;
  // The end is looked up only once the start is found, so the one test below covers a null mapper
  // and either label missing.
  const int32_t to = from >= 0 ? mapper->position(end) : -1;
  if (to < 0) {
    s.error = true;
    return;
  }
  // The format stores a length, not an end: positions 10 and 16 are written as 0x000A0006. The two
  // indices and the slot complete the ten bytes.
  s << (static_cast<u4>(from) << 16 | static_cast<u2>(to - from))
    << (static_cast<u4>(nameIndex) << 16 | textIndex) << index;
}

LocalVariable::LocalVariable(LabelsMapper* m, u2 i, const std::string& n, const std::string& d)
    : LocalVariableBase(m, i) {
  addNames(n, d, descriptor, descriptorIndex, "Failed adding local variable  ");
}

LocalVariableType::LocalVariableType(LabelsMapper* m, u2 i, const std::string& n, const std::string& sig)
    : LocalVariableBase(m, i) {
  addNames(n, sig, signature, signatureIndex, "Failed adding local variable type  ");
}

ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariable& e) {
  e.read(s, e.descriptor, e.descriptorIndex);
  return s;
}
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariable& e) {
  e.write(s, e.descriptorIndex);
  return s;
}
ClassBytesStream& operator>>(ClassBytesStream& s, LocalVariableType& e) {
  e.read(s, e.signature, e.signatureIndex);
  return s;
}
ClassBytesStream& operator<<(ClassBytesStream& s, const LocalVariableType& e) {
  e.write(s, e.signatureIndex);
  return s;
}

}  // namespace RUD
