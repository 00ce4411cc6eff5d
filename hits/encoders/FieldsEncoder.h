#pragma once

#include "jvm/Field.h"

namespace Zor {
class Class;
class Object;
}  // namespace Zor
class HitBabushka;
class Json;
class ObjectPoolEncoder;

// Writes the instance fields of a plain object into the "fields" member of
// its pool entry: its class's fields, then each superclass's, in the JVM's
// order; static fields, the agent's own fields in JDK classes and the
// filtered fields never. References go through the object pool; primitives
// are read at their raw offsets through the JVM's Unsafe natives, without
// running Java code.
class FieldsEncoder {
 public:
  // False when the object's class (or its loader) cannot be had; true
  // otherwise, also when no field was written ("fields" then stays null).
  static bool encode(Zor::Object& object, ObjectPoolEncoder& pool, Json& fields, HitBabushka& context);
  // Writes "censored" and the value object of one primitive field into
  // target (the boxed-value encoder uses it too). False for an unknown kind.
  static bool commonEncodePrimitive(Zor::Object& object, Zor::PrimitiveFieldType::Type kind, int offset,
                                    bool censored, Json& target);
  // The primitive kind of a value type; 0 (with an error line) for a type
  // without one.
  static Zor::PrimitiveFieldType::Type toBoxedType(int type);

  static void encodeAllFields(Zor::Object& object, Zor::Class& cls, ObjectPoolEncoder& pool, Json& fields,
                              HitBabushka& context);
  static bool encodeField(Zor::Field& field, Zor::Object& object, Zor::Class& declaringClass,
                          ObjectPoolEncoder& pool, Json& fields, HitBabushka& context);
  static bool encodeReference(Zor::Field& field, Zor::Object& object, int offset, bool censored,
                              ObjectPoolEncoder& pool, Json& target);
};
