#pragma once

#include "hits/encoders/IntrinsicEncoder.h"
#include "hits/encoders/SnapshotTypes.h"

namespace Zor {
class Context;
}

// An array of a primitive type as its element type and its leading
// elements, as plain JSON numbers and booleans (no value objects, nothing
// through the object pool).
//
// The elements are copied out with one JNI region copy of at most the
// element limit, never read through the array's address: a thread in
// native code does not keep a moving collector from relocating the array
// while it is read.
class PrimitiveArrayEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;

  static void initJavaPrimArrays(Zor::Context* ctx);
  static void initJavaPrimArray(Zor::Context* ctx, const char* className, IntrinsicType type);
  static void registerType(IntrinsicType type);
  // NO_TYPE (with an error line) for a type that is no primitive array.
  static ValueType toElementType(IntrinsicType type);
  // Writes "base_type"; false when the value type has no name.
  static bool encodeBaseType(ValueType type, Json& intrinsic);
  // Appends element `index` of the copied elements at `base`.
  static bool encodeArrValue(unsigned char* base, unsigned int index, ValueType type, Json& array);
};
