/*
 * Reads, writes and edits the types that stack-map frames hold for locals and operand stack. The
 * index of a type is a pool entry for an object and a code offset for an uninitialized one, with
 * 0xFFFF for none. Reading fills in tag and index alone; update and updateVerificationTypeVector
 * supply the label and the class name afterwards.
 */
#include "classfile/Frame.h"

#include "classfile/ConstPool.h"
#include "classfile/Messages.h"

namespace RUD {

const VerificationType VerificationType::Top(VerificationType::TopTag);
const VerificationType VerificationType::Integer(VerificationType::IntegerTag);
const VerificationType VerificationType::Float(VerificationType::FloatTag);
const VerificationType VerificationType::Double(VerificationType::DoubleTag);
const VerificationType VerificationType::Long(VerificationType::LongTag);
const VerificationType VerificationType::Null(VerificationType::NullTag);
const VerificationType VerificationType::UninitializedThis(VerificationType::UninitializedThisTag);
const VerificationType VerificationType::Object(VerificationType::ObjectTag);
const VerificationType VerificationType::Uninitialized(VerificationType::UninitializedTag);

const Frame Frame::Invalid(false);

VerificationType::VerificationType(Context* c, const std::string& name) : tag(ObjectTag) {
  int i = c != nullptr && c->klass != nullptr ? c->pool().addClass(name) : -1;
  // A failed add gives -1, which the cast turns into 0xFFFF, the value for no index; the name then
  // has no pool text to view and needs a copy.
  index = static_cast<u2>(i);
  if (i == -1) {
    className = InternedName::intern(c, name);
    Contextable(c).markError(false, tooManyEntries("Failed adding verification type for class ", name));
  } else {
    className = InternedName::stable(c->pool().get<ConstantClass>(index).text);
  }
}

void VerificationType::update(LabelsMapper* mapper) {
  if (tag != UninitializedTag || mapper == nullptr) {
    return;
  }
  // Each call switches the form: index 12 becomes a label at offset 12 with index 0xFFFF, and the
  // next call puts the label's current offset back into index.
  if (index != 0xFFFF) {
    label = mapper->newLabelAt(index);
    index = 0xFFFF;
  } else if (label != LabelId::Invalid) {
    index = mapper->newInstructionBc(label);
  }
}

ClassBytesStream& operator<<(ClassBytesStream& s, const VerificationType& t) {
  s << t.tag;
  // An uninitialized type still in label form would go out as 0xFFFF, so update has to run before
  // the write.
  if (t.hasIndex()) {
    s << t.index;
  }
  return s;
}

ClassBytesStream& operator>>(ClassBytesStream& s, VerificationType& t) {
  s >> t.tag;
  if (!s.error && t.hasIndex()) {
    s >> t.index;
  }
  return s;
}

Frame::Frame(Context* c, const VerificationTypes& l, const VerificationTypes& st)
    : Contextable(c), locals(l, typesIn(c)), stack(st, typesIn(c)) {
  if (c != nullptr && c->klass != nullptr) {
    updateVerificationTypeVector(c->pool(), locals);
    updateVerificationTypeVector(c->pool(), stack);
  }
}

void Frame::swap(Frame& o) {
  std::swap(context, o.context);
  locals.swap(o.locals);
  stack.swap(o.stack);
  std::swap(valid, o.valid);
}

void Frame::assign(const Frame& o) {
  context = o.context;
  locals.assign(o.locals.begin(), o.locals.end());
  stack.assign(o.stack.begin(), o.stack.end());
  argumentSlots = o.argumentSlots;
  valid = o.valid;
}

bool Frame::operator==(const Frame& o) const {
  // Two invalid frames are equal whatever their lists hold.
  if (!valid || !o.valid) {
    return valid == o.valid;
  }
  return locals == o.locals && stack == o.stack;
}

bool Frame::insertLocalAt(u2 slot, const VerificationType& type) {
  // n counts slots and i entries, since a long or double is one entry over two slots. With locals
  // long, int: slot 2 inserts before the int, slot 1 overshoots to n = 2 and is refused, and slot
  // 5 stops at n = 3, so two Top entries fill the gap.
  u2 n = 0;
  size_t i = 0;
  for (; n < slot && i < locals.size(); ++i) {
    n = static_cast<u2>(
        n + (locals[i] == VerificationType::Long || locals[i] == VerificationType::Double ? 2 : 1));
  }
  if (n > slot) {
    return false;
  }
  if (n < slot) {
    locals.insert(locals.end(), slot - n, VerificationType::Top);
    locals.push_back(type);
    return true;
  }
  locals.insert(locals.begin() + static_cast<long>(i), type);
  return true;
}

void Frame::updateVerificationTypeVector(ConstPool& pool, VerificationTypes& list) {
  for (VerificationType& t : list) {
    if (t.tag == VerificationType::ObjectTag && t.index != 0xFFFF) {
      t.className = InternedName::stable(pool.get<ConstantClass>(t.index).text);
    }
  }
}

}  // namespace RUD
