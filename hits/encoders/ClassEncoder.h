#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.lang.Class object as its class name: the JDK's own name cache
// ("name", filled the first time the name is asked for) where the JDK has
// one, else the dotted name made from the class's signature. Never the
// class's fields.
class ClassEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  // Writes the value object of the name; true also when there is none.
  static bool writeJavaClassName(Zor::Object& object, ObjectPoolEncoder& pool, Json& intrinsic);

  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static bool class_name_field_present;
  static int64_t class_name_offset;
};
