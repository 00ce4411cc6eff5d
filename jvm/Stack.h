#pragma once

// A view of the calling thread's Java stack: the frames are counted once,
// and each frame is read from the JVM only when asked for, so a walk that
// stops early stays cheap.

#include "jvm/ExtraData.h"
#include "jvm/Handles.h"

#include <cstdint>
#include <memory>

namespace Zor {

class Method;
class Thread;

// One JVMTI frame-info record: the method and the bytecode index.
struct ExFrameInfo {
  jmethodID method = nullptr;
  jlocation location = -1;
  ExFrameInfo() = default;
  ExFrameInfo(jmethodID m, jlocation l) : method(m), location(l) {}
};

class StackFrame {
 public:
  // index -1 with an empty info is the "unknown" frame.
  StackFrame(Context* ctx, Thread* thread, int index, const ExFrameInfo& info);
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;
  ~StackFrame();

  // The frame's method; Method::invalid for the unknown frame.
  Method& method();
  void* methodKey();
  int location() const { return location_; }
  int depth() const { return index_; }
  bool isEmpty() const { return method_ == nullptr; }

  bool get(int slot, int* out, const ExtraData&);
  bool get(int slot, long long* out, const ExtraData&);
  bool get(int slot, float* out, const ExtraData&);
  bool get(int slot, double* out, const ExtraData&);
  // The caller passes a handle that holds no object yet.
  bool get(int slot, const ExtraData&, Object* out);

 private:
  jthread threadRef() const;

  Context* ctx_;
  Thread* thread_;
  int index_;
  int depth_;
  Method* method_;
  int location_;
};

class Stack {
 public:
  // At most maxDepth frames of the calling thread, from JVMTI depth
  // startDepth down.
  Stack(Context* ctx, Thread& thread, int maxDepth, int startDepth);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  int size() const { return count_; }
  bool operator==(const _::BaseNull&) const { return !counted_ || count_ == 0; }
  bool operator!=(const _::BaseNull&) const { return !(*this == Null); }
  bool isValid(int maxDepth, int startDepth) const {
    return startDepth_ == startDepth && maxDepth_ >= maxDepth;
  }
  // Frame i (0 is the top of this stack), read now; when the thread's stack
  // became shallower than counted, the unknown frame (safe to use).
  std::unique_ptr<StackFrame> frame(int i);
  void collectLocals(void*, long long, long long) {}

  static bool initialize(Context*) { return true; }
  // The stack with no frames.
  static Stack invalid;

 private:
  Stack();
  Context* ctx_;
  Thread* thread_;
  int maxDepth_;
  int startDepth_;
  int count_;
  bool counted_;
};

}  // namespace Zor
