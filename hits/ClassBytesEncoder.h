#pragma once

#include <vector>

#include "jvm/Handles.h"

namespace HitV5 {
class PHitV5;
}
namespace Zor {
class Class;
class Context;
}  // namespace Zor

// Attaches the bytes and checksums of the classes of a hit's stack to the
// hit's `stack_classes`.
//
// Least form: attaches nothing. Replaced with the class-bytes encoder.
class ClassBytesEncoder {
 public:
  static void attachClassBytes(Zor::Context* ctx, HitV5::PHitV5* hit,
                               const std::vector<Zor::Shared<Zor::Class>*>& classes) {}
};
