#pragma once

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A class loader (any subclass of java.lang.ClassLoader) as nothing but its
// pool entry: a loader's fields reach every class it loaded, and walking
// them would spend the whole budget on the application's plumbing.
class ClassLoaderEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override {
    return true;
  }
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();
};
