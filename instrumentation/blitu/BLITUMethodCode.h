#pragma once

namespace Zor {
class Method;
}

// What a bytecode walk reads of one loaded method: its code, its class's
// constant pool as the JVM hands it out (the raw entries without the count,
// their byte size and the class file's entry count), and two facts about
// the capture engine's rewrite of it. Views only; the owner of the bytes
// keeps them alive for the walk.
struct BLITUMethodCode {
  const unsigned char* code = nullptr;
  long long length = 0;
  const unsigned char* pool = nullptr;
  int poolBytes = 0;
  int poolCount = 0;
  // The method carries a registered capture-engine frame.
  bool validFrame = false;
  // Run-time instrumentation is off, so prologues carry no dispatch call.
  bool runtimeInstDisabled = false;

  // The method's current bytecode (the JVM layer holds no original), its
  // class's pool and the two facts; false when the method has no code.
  static bool read(Zor::Method& method, BLITUMethodCode& out);
};
