#pragma once

#include <string>

// Whether the process runs a JVM the agent can work in, told by the JVM's
// own native library among the loaded images. Asked once while the agent
// loads, before anything else starts.
//
// Only the load-time check lives here for now; the Java version checks,
// which need a running VM, join it with the rest of the JVM checks.
class JVMDetectorImpl {
 public:
  // True for a HotSpot JVM. False with reason "non-HotSpot JVM" when no
  // HotSpot JVM library ("libjvm", "libserver" or "libclient64") is loaded,
  // or "Apple custom JVM" when that library defines "JNI_CreateJavaVM_Impl".
  // Never throws.
  static bool isCompatibleJvm(std::string& reason);
};
