/*
 * Turns an object's instance fields into JSON elements. encode gets the class, encodeAllFields
 * goes from it up through its superclasses and drops static, banned and filtered fields, and
 * encodeField writes the remaining ones. References go to the object pool, which takes over from
 * there; primitives are read at their offset and passed to ValueEncoder. Redaction is decided by
 * field name before the value is read.
 */
#include "hits/encoders/FieldsEncoder.h"

#include <string>

#include "hits/encoders/BannedFields.h"
#include "hits/encoders/FilteredClassFields.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/IdentifierRedaction.h"
#include "hits/encoders/ObjectPoolEncoder.h"
#include "hits/encoders/TypeUtil.h"
#include "hits/encoders/ValueEncoder.h"
#include "instrumentation/ClassCache.h"
#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Loader.h"
#include "jvm/Unsafe.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/ApplicationServices.h"
#include "platform/Json.h"
#include "platform/MirvaneLogger.h"

namespace {

// The static bit of the class file's access flags: 0x0019 (public static final) has it, 0x0012
// (private final) does not.
constexpr int kStatic = 0x0008;

}  // namespace

bool FieldsEncoder::encode(Zor::Object& object, ObjectPoolEncoder& pool, Json& fields, HitBabushka& context) {
  Zor::Class& cls = object.type();
  if (cls == Zor::Null) return false;
  Zor::Loader& loader = cls.loader();
  // An invalid loader alone does not stop the encoding; it fails only if clearError also returns
  // true for the context.
  if (&loader == &Zor::Loader::invalid && Zor::ContextState::clearError(cls.context())) return false;
  encodeAllFields(object, cls, pool, fields, context);
  return true;
}

void FieldsEncoder::encodeAllFields(Zor::Object& object, Zor::Class& cls, ObjectPoolEncoder& pool,
                                    Json& fields, HitBabushka& context) {
  // The filters always test the class that declares the field.
  for (Zor::Class* current = &cls; *current != Zor::Null; current = &current->super()) {
    Zor::Class::FieldList& list = current->fields();
    // A class without a field list does not end the walk: its superclasses are still read.
    if (list == Zor::Null) continue;
    const std::string& className = current->internalName();
    // Both per-class filter tables are keyed by this hash, so it is worked out once per class, not
    // per field.
    const long long hash = static_cast<long long>(ClassCache::hashName(className));
    for (Zor::Field& field : list) {
      const int modifiers = field.modifiers();
      // -1 has all bits set and would pass for static, so it is tested first; a field with such
      // modifiers goes on to the filters.
      if (modifiers != -1 && (modifiers & kStatic) != 0) continue;
      const char* name = field.name();
      const char* desc = field.desc();
      if (name == nullptr || desc == nullptr) continue;
      if (BannedFields::isBannedField(className, name, desc)) continue;
      if (FilteredClassFields::shouldFilterField(hash, name, desc) ||
          FilteredClassFields::shouldIgnoreField(hash, name))
        continue;
      // The result is not looked at: a field that fails does not keep the later ones from being
      // written.
      encodeField(field, object, *current, pool, fields, context);
    }
  }
}

bool FieldsEncoder::encodeField(Zor::Field& field, Zor::Object& object, Zor::Class& declaringClass,
                                ObjectPoolEncoder& pool, Json& fields, HitBabushka& context) {
  const std::string name = field.name();
  const int offset = field.offset();
  MirvaneLogger& log = ApplicationServices::logger();
  // This check and the type check return before fields.add(), so a skipped field leaves no
  // element.
  if (offset == -1) {
    log.warning("FieldsEncoder: skipping field " + name + " with invalid offset in class " +
                declaringClass.internalName());
    return true;
  }
  const ValueType type = TypeUtil::getType(field.desc(), false);
  if (type == NO_TYPE) {
    log.error("FieldsEncoder: skipping field " + name + " with invalid type in class " +
              declaringClass.internalName());
    return true;
  }
  // The element exists before the value is read, so a failed read still leaves one with the name
  // and the censored flag.
  Json& target = fields.add();
  target["name"] = Json(name);
  const bool censored = IdentifierRedaction::shouldCensorIdentifier(name);
  DiagLogger& diag = context.diag();
  if (type == OBJECT_REF) {
    diag << "encoding ref field: " << name << std::endl;
    return encodeReference(field, object, offset, censored, pool, target);
  }
  diag << "encoding prim field: " << name << " with type: " << static_cast<int>(type) << std::endl;
  return commonEncodePrimitive(object, toBoxedType(type), offset, censored, target);
}

bool FieldsEncoder::encodeReference(Zor::Field& field, Zor::Object& object, int offset, bool censored,
                                    ObjectPoolEncoder& pool, Json& target) {
  // The reference is not read at all, so through this field neither the object nor what it holds
  // reaches the pool.
  if (censored) {
    target["censored"] = Json(true);
    target["absence_reason"] = Json(static_cast<int>(IDENTIFIER_REDACTED));
    return true;
  }
  target["censored"] = Json(false);
  Zor::Object value(Zor::Unsafe::instance()->getObject(object, offset, field.extraData()));
  return pool.encode(value, target);
}

// The kind must fit the field at the offset, since it alone picks which raw read is made.
bool FieldsEncoder::commonEncodePrimitive(Zor::Object& object, Zor::PrimitiveFieldType::Type kind, int offset,
                                          bool censored, Json& target) {
  target["censored"] = Json(censored);
  if (censored) return true;
  Zor::Unsafe* unsafe = Zor::Unsafe::instance();
  ValueEncoderInput input;
  switch (kind) {
    case Zor::PrimitiveFieldType::BOOLEAN:
      input.type = BOOL;
      input.value.z = unsafe->getBoolean(object, offset);
      break;
    case Zor::PrimitiveFieldType::BYTE:
      // BYTE, CHAR, SHORT and INT share value.i; input.type is what tells them apart, so 65 can be
      // the char A or the byte 65.
      input.type = BYTE;
      input.value.i = unsafe->getByte(object, offset);
      break;
    case Zor::PrimitiveFieldType::CHAR:
      input.type = CHAR;
      input.value.i = unsafe->getChar(object, offset);
      break;
    case Zor::PrimitiveFieldType::SHORT:
      input.type = SHORT;
      input.value.i = unsafe->getShort(object, offset);
      break;
    case Zor::PrimitiveFieldType::INT:
      input.type = INT;
      input.value.i = unsafe->getInt(object, offset);
      break;
    case Zor::PrimitiveFieldType::FLOAT:
      input.type = FLOAT;
      input.value.f = unsafe->getFloat(object, offset);
      break;
    case Zor::PrimitiveFieldType::LONG:
      input.type = LONG;
      input.value.j = unsafe->getLong(object, offset);
      break;
    case Zor::PrimitiveFieldType::DOUBLE:
      input.type = DOUBLE;
      input.value.d = unsafe->getDouble(object, offset);
      break;
    default:
      ApplicationServices::logger().error("Failed to copy primitive, unknown primitive type [" +
                                          std::to_string(static_cast<int>(kind)) + "]");
      return false;
  }
  return ValueEncoder::encode(input, target);
}

// The cases must cover the same eight kinds as the switch in commonEncodePrimitive, which takes
// the result.
Zor::PrimitiveFieldType::Type FieldsEncoder::toBoxedType(int type) {
  switch (type) {
    case BOOL:
      return Zor::PrimitiveFieldType::BOOLEAN;
    case BYTE:
      return Zor::PrimitiveFieldType::BYTE;
    case CHAR:
      return Zor::PrimitiveFieldType::CHAR;
    case SHORT:
      return Zor::PrimitiveFieldType::SHORT;
    case INT:
      return Zor::PrimitiveFieldType::INT;
    case FLOAT:
      return Zor::PrimitiveFieldType::FLOAT;
    case LONG:
      return Zor::PrimitiveFieldType::LONG;
    case DOUBLE:
      return Zor::PrimitiveFieldType::DOUBLE;
    default:
      ApplicationServices::logger().error("unsupported box primitive type " + std::to_string(type));
      return static_cast<Zor::PrimitiveFieldType::Type>(0);
  }
}
