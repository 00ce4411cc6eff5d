// The JVM's entry points into the loader. Nothing may escape into the JVM: a
// failure prints its line and the JVM runs on without the agent.
#include <jni.h>

#include "loader/JavaAgent.h"

namespace {

// The agent of the latest load or attach. Earlier ones are kept, never closed:
// their library may still run code.
JavaAgent* _agent = nullptr;

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  try {
    _agent = detect(options);
    return _agent != nullptr ? _agent->onLoad(vm, options, reserved) : 0;
  } catch (...) {
    return 0;
  }
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
  try {
    _agent = detect(options);
    return _agent != nullptr ? _agent->onAttach(vm, options, reserved) : 0;
  } catch (...) {
    return 0;
  }
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm) {
  try {
    if (_agent != nullptr) _agent->onUnload(vm);
  } catch (...) {
  }
}

}  // extern "C"
