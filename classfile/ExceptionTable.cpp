#include "classfile/ExceptionTable.h"

#include "classfile/ConstPool.h"
#include "classfile/Messages.h"

namespace RUD {

ExceptionHandler ExceptionHandler::Invalid;

ExceptionHandler::ExceptionHandler(LabelsMapper* m, const std::string& name) : catchType(name), mapper(m) {
  start = m->newLabel();
  end = m->newLabel();
  handler = m->newLabel();
  if (!name.empty()) {
    Context* c = m->context();
    // A code without a class (the shared invalid one) has no pool to name the type in.
    int i = c != nullptr && c->klass != nullptr ? c->pool().addClass(name) : -1;
    catchTypeIndex = static_cast<u2>(i);
    if (i == -1) {
      Contextable(c).markError(false, tooManyEntries("Failed adding Handled exception's name: ", name));
    }
  }
}

ClassBytesStream& operator>>(ClassBytesStream& s, ExceptionHandler& h) {
  u2 startPc = 0, endPc = 0, handlerPc = 0;
  s >> startPc >> endPc >> handlerPc >> h.catchTypeIndex;
  if (s.error) {
    return s;
  }
  h.start = h.mapper->newLabelAt(startPc);
  h.end = h.mapper->newLabelAt(endPc);
  h.handler = h.mapper->newLabelAt(handlerPc);
  h.catchType.clear();
  if (h.catchTypeIndex != 0) {
    h.catchType = h.mapper->context()->pool().get<ConstantClass>(h.catchTypeIndex).text;
  }
  return s;
}

namespace {
// The four fields an entry is written as; false when a label has no place.
bool fieldsOf(const ExceptionHandler& h, u2 (&fields)[4]) {
  LabelsMapper* m = h.mapper;
  if (m == nullptr) {
    return false;
  }
  const LabelId* labels[3] = {&h.start, &h.end, &h.handler};
  for (int i = 0; i < 3; ++i) {
    const int32_t at = m->position(*labels[i]);
    if (at < 0) {
      return false;
    }
    fields[i] = static_cast<u2>(at);
  }
  fields[3] = h.catchTypeIndex;
  return true;
}
}  // namespace

ClassBytesStream& operator<<(ClassBytesStream& s, const ExceptionHandler& h) {
  u2 fields[4];
  if (!fieldsOf(h, fields)) {
    s.error = true;
    return s;
  }
  return s << fields[0] << fields[1] << fields[2] << fields[3];
}

ClassBytesStream& operator>>(ClassBytesStream& s, ExceptionTable& t) {
  u2 count = 0;
  s >> count;
  if (s.error) {
    return s;
  }
  // The handlers read share one block, in the class's memory when there
  // is a class: an allocation per handler of every code parsed saved.
  t.prepareRead(count, s.remaining());
  for (unsigned i = 0; i < count; ++i) {
    ExceptionHandler* h = t.makeRead(t.mapper);
    s >> *h;
    if (s.error) {
      t.discard(h);
      return s;
    }
    t.push(h);
  }
  return s;
}

bool ExceptionTable::entriesWriteAs(const unsigned char* data, size_t available, size_t& used) const {
  const size_t count = size();
  if (available < 2 || (available - 2) / 8 < count || static_cast<u2>(data[0] << 8 | data[1]) != count) {
    return false;
  }
  const unsigned char* at = data + 2;
  for (auto it = cbegin(); it != cend(); ++it) {
    u2 fields[4];
    if (!fieldsOf(**it, fields)) {
      return false;
    }
    for (u2 f : fields) {
      if (static_cast<u2>(at[0] << 8 | at[1]) != f) {
        return false;
      }
      at += 2;
    }
  }
  used = static_cast<size_t>(at - data);
  return true;
}

ClassBytesStream& operator<<(ClassBytesStream& s, const ExceptionTable& t) {
  s << t.size();
  for (auto it = t.cbegin(); it != t.cend() && !s.error; ++it) {
    s << **it;
  }
  return s;
}

}  // namespace RUD
