#pragma once

// The layer's handle of one Java thread, normally the current one: its name,
// its Java id, and the agent-added fields of java.lang.Thread through which
// the agent's Java side and the native side signal each other on the same
// thread. The depth offset counts the agent's own frames at the top of the
// thread's stack (the native and the Java frames that called it).

#include "jvm/Binding.h"
#include "jvm/Handles.h"
#include "jvm/JvmtiMemory.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Zor {

class Stack;

namespace Classes {
// The agent fields of java.lang.Thread this handle uses.
#define ZOR_THREAD_AGENT_FIELD_ROWS(X)        \
  X(kInitializingNatives, field, "inm$", "Z") \
  X(kCorruptStateReason, field, "cSR$", "I")  \
  X(kThirdPartyPermit, field, "tPP$", "Z")
struct __Thread_3 : ClassBinding<__Thread_3> {
  static constexpr const char* className = "java/lang/Thread";
  static const std::vector<Member>& members();
  ZOR_ROW_INDEXES(ZOR_THREAD_AGENT_FIELD_ROWS);
  static_assert(kMethodCount == 0 && kFieldCount == 3, "Thread's agent fields: inm$, cSR$, tPP$");
};
// The methods of java.lang.Thread this handle calls.
#define ZOR_THREAD_METHOD_ROWS(X)                                          \
  X(kSetName, method, "setName", "(Ljava/lang/String;)V")                  \
  X(kCurrentThread, staticMethod, "currentThread", "()Ljava/lang/Thread;") \
  X(kGetId, method, "getId", "()J")
struct __Thread : ClassBinding<__Thread> {
  static constexpr const char* className = "java/lang/Thread";
  static const std::vector<Member>& members();
  ZOR_ROW_INDEXES(ZOR_THREAD_METHOD_ROWS);
  static_assert(kMethodCount == 3 && kFieldCount == 0, "Thread's methods: setName, currentThread, getId");
};
}  // namespace Classes

class Thread {
 public:
  // The calling thread (JVMTI GetCurrentThread), owned; the reference is
  // null when that failed, and the error is the context's last one.
  explicit Thread(Context* ctx, int depthOffset = 0);
  // A given thread; own says whether the handle deletes the reference.
  Thread(Context* ctx, jthread ref, bool own);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  operator Objectable() const { return Objectable(ctx_, ref_); }
  Context* context() const { return ctx_; }
  jthread reference() const { return ref_; }
  int depthOffset() const { return depthOffset_; }

  // The name from JVMTI, read once; empty when it cannot be read.
  std::string name();
  // Whether the name could be read.
  bool hasName();
  // Sets the Java name (java.lang.Thread.setName); false when skipped or
  // failed. Without a reference the current thread is renamed.
  bool setName(const std::string& name);
  // The Java thread id, read once; -1 without a reference.
  int64_t id();

  // The calling thread's stack below the depth offset, cached for this
  // handle; Stack::invalid when it has no frames (then never retried).
  Stack& currentStack(int maxDepth, int start);
  // The same, read in one call that also tells whether the thread has a
  // frame at JVMTI depth depthLimit (Stack::hasFrameAt) when no stack is
  // cached yet.
  Stack& currentStack(int maxDepth, int start, int depthLimit);

  // The agent-added fields; false or 0 (and no write) while they are not
  // in java.lang.Thread or the thread is unknown.
  bool initializingNativeMethods();
  // Whether one of the layer's JNI natives goes on for this thread: not when
  // the handle's context already failed (the error is cleared), nor while
  // the thread is still initializing its natives (calls then come from the
  // agent's own class initialization, not from instrumented code).
  bool mayEnterNative();
  int corruptStateReason();
  bool thirdPartyPermit();
  void setThirdPartyPermit(bool value);
  // Binds the agent-added fields (once per process).
  void initThread3();

  static bool initialize(Context* ctx);
  // Closes name changing for good and waits for the changes in flight.
  static void waitForPendingChanges();
  // Name changes in progress; the top bit closes name changing.
  static std::atomic<uint32_t> _nameUsage;
  // Agent-field binding: 0 not bound, -1 binding, 1 done (bound or not).
  static std::atomic<int32_t> customThreadFieldsInit;

 private:
  enum : uint8_t {
    kOwner = 1,
    kNameFetched = 2,
    kNameValid = 4,
    kStackBuilt = 8,
    kStackValid = 16,
    kIdFetched = 32,
    kIdValid = 64
  };
  void fetchName();
  // Ends the cached stack's life; none is cached afterwards.
  void dropStack();
  // Offset of the agent field (a __Thread_3 field index), or -1 when unbound.
  int fieldOffset(Classes::__Thread_3::FieldIndex field);

  uint8_t flags_;
  Context* ctx_;
  jthread ref_;
  JvmtiString name_;
  // The cached stack lives in the handle: a throw report builds a handle
  // and reads the stack on every throw, and each read took a heap block.
  static constexpr size_t kStackRoom = 128;
  Stack* stack_;
  alignas(8) unsigned char stackRoom_[kStackRoom];
  int depthOffset_;
  int64_t id_;
};

}  // namespace Zor
