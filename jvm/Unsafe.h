#pragma once

// Minimal form of the JVM's Unsafe natives until fast field access lands: it
// registers as a native-method-bind listener at the agent entry point, as
// the full form must (the VM binds natives from its first moments), and
// captures nothing yet.

#include "jvm/Events.h"

namespace Zor {

class Unsafe : public NativeMethodBindEvents {
 public:
  static Unsafe* instance();
  // Second-stage start-up: nothing to bind yet.
  static bool initialize(Context* ctx) { return true; }
  void onNativeMethodBind(Method& method, void* address) override {}

 private:
  Unsafe() {}
};

}  // namespace Zor
