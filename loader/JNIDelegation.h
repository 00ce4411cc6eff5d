#pragma once

#include <atomic>

// The JNI natives that the agent's Java classes declare. The JVM looks such
// natives up only in libraries that it loaded itself, and it loaded the loader,
// not the agent library that the loader opened; so the loader exports the same
// names and forwards each call to the agent library's function of that name.
class JNIDelegation {
 public:
  // Slots, in the order of the name table.
  enum Slot {
    kTesterAtp,
    kMHcc,
    kMHcm,
    kMHcctx,
    kLoggerJniLog,
    kLoggerJniDiagLog,
    kHasherJniHash,
    kAHiH,
    kRHh,
    kXHh,
    kXHcpf,
    kEHt,
    kZorCHc,
    kFgFI,
    kFrLT,
    kFsCHIC,
    kFfFL2,
    kAODIgII,
    kXHi,
    kPi,
    kHCHi,
    kLDHh,
    kSlotCount
  };

  // Empties every slot.
  static void initialize();
  static int jniFunctionsCount() { return kSlotCount; }
  // The exported name of slot `index`; null outside the table.
  static const char* jniFunctionName(int index);
  static void bindJNIFunction(int index, void* function);
  // The function bound to `index`, null when the slot is empty.
  static void* function(int index);

 private:
  static const char* const _jniFunctionNames[kSlotCount];
  static std::atomic<void*> _jniFunctions[kSlotCount];
};
