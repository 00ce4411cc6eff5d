#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.lang.Boolean, Byte, Character, Short, Integer, Long, Float or
// Double as its primitive value, read at the "value" field's raw offset.
class BoxedPrimitiveEncoder : public IntrinsicEncoder {
 public:
  static const char* const JAVA_BOXED_VALUE_FIELD;

  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;

  // Each boxed class on its own: one that fails leaves the others
  // registered.
  static void initOffsets(Zor::Context* ctx);
  // The "value" offset of the boxed class of a primitive code, registering
  // the encoder under the type when found; -1 otherwise.
  static int64_t offsetAndRegister(Zor::Context* ctx, int code, IntrinsicType type);
  static void registerIntrinsic(IntrinsicType type);

  static int64_t boolean_value_offset;
  static int64_t byte_value_offset;
  static int64_t char_value_offset;
  static int64_t short_value_offset;
  static int64_t integer_value_offset;
  static int64_t long_value_offset;
  static int64_t float_value_offset;
  static int64_t double_value_offset;
  // The .NET flavour's unsigned boxed integers; 0 on a JVM.
  static int64_t unsigned_byte_value_offset;
  static int64_t unsigned_short_value_offset;
  static int64_t unsigned_integer_value_offset;
  static int64_t unsigned_long_value_offset;
};
