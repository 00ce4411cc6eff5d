#pragma once

// Minimal form of the JVM's Unsafe natives until fast field access lands: it
// registers as a native-method-bind listener at the agent entry point, as
// the full form must (the VM binds natives from its first moments), and
// captures nothing yet, so every offset query gives its failure value.

#include "jvm/Events.h"

#include <cstdint>

namespace Zor {

class Class;
class Object;

class Unsafe : public NativeMethodBindEvents {
 public:
  static Unsafe* instance();
  // Second-stage start-up: nothing to bind yet.
  static bool initialize(Context* ctx) { return true; }
  void onNativeMethodBind(Method& method, void* address) override {}

  // Byte offset of an instance field inside its objects; -1 when unknown.
  int64_t objectFieldOffset(const Class& owner, const Object& reflectedField) { return -1; }
  // Offset of element 0 and element size of an array class; -1 when unknown.
  int arrayBaseOffset(const Class& arrayClass) { return -1; }
  int arrayIndexScale(const Class& arrayClass) { return -1; }

 private:
  Unsafe() {}
};

}  // namespace Zor
