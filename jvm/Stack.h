#pragma once

// A view of the calling thread's Java stack: the frames are counted once,
// and read from the JVM only when asked for, the first few in one call and
// then in calls at least twice as deep, so a walk that stops early stays
// cheap and a whole walk reads the stack about twice. A stack made with a
// depth limit instead reads all its frames in the one call that counts them.

#include "jvm/ExtraData.h"
#include "jvm/Handles.h"
#include "jvm/Method.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace Zor {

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
  ~StackFrame() = default;

  // The frame's method; Method::invalid for the unknown frame.
  Method& method();
  void* methodKey();
  int location() const { return location_; }
  int depth() const { return index_; }
  bool isEmpty() const { return !method_.has_value(); }

  // Reads of a local's value; false when the JVM refused the read, whose
  // error is then also the context's last error.
  bool get(int slot, int* out, const ExtraData&);
  bool get(int slot, long long* out, const ExtraData&);
  bool get(int slot, float* out, const ExtraData&);
  bool get(int slot, double* out, const ExtraData&);
  // The caller passes a handle that holds no object yet.
  bool get(int slot, const ExtraData&, Object* out);
  // The jvmtiError of this frame's last read of a local (JVMTI_ERROR_NONE
  // after a read that worked). Unlike the context's last error it cannot be
  // left over from another call.
  int lastReadError() const { return readError_; }

 private:
  jthread threadRef() const;
  // The JVMTI environment for a read; null (and a refused read recorded)
  // when the frame has none.
  jvmtiEnv* readEnv();
  // Records the outcome of a read; true when it worked.
  bool readDone(jvmtiError err);

  Context* ctx_;
  Thread* thread_;
  int index_;
  int depth_;
  // Held in the frame: a walk builds a frame for each of a hundred or more
  // frames on every throw report, and each took a heap block for it.
  std::optional<Method> method_;
  int location_;
  int readError_ = JVMTI_ERROR_NONE;
};

class Stack {
 public:
  // Walks the stack in one direction (step 1 from the top, -1 from the
  // deepest requested frame up). The frame at the iterator's position is
  // read from the JVM on the first dereference, built in the iterator's own
  // storage, and destroyed when the iterator moves on or dies; a walk keeps
  // one frame alive at a time.
  class FrameIterator {
   public:
    FrameIterator(const Stack* stack, int index, int step)
        : stack_(stack), index_(index), built_(false), step_(step) {}
    // A copy starts unbuilt at the same position.
    FrameIterator(const FrameIterator& other)
        : stack_(other.stack_), index_(other.index_), built_(false), step_(other.step_) {}
    FrameIterator& operator=(const FrameIterator&) = delete;
    ~FrameIterator() { destroy(); }

    StackFrame& operator*() { return *build(); }
    StackFrame* operator->() { return build(); }
    FrameIterator& operator++() {
      destroy();
      index_ += step_;
      return *this;
    }
    bool operator==(const FrameIterator& other) const {
      return stack_ == other.stack_ && index_ == other.index_;
    }
    bool operator!=(const FrameIterator& other) const { return !(*this == other); }
    int index() const { return index_; }

   private:
    StackFrame* build();
    void destroy();
    StackFrame* frame() { return std::launder(reinterpret_cast<StackFrame*>(storage_)); }

    const Stack* stack_;
    int index_;
    alignas(StackFrame) unsigned char storage_[sizeof(StackFrame)];
    bool built_;
    int8_t step_;
  };

  // At most maxDepth frames of the calling thread, from JVMTI depth
  // startDepth down.
  Stack(Context* ctx, Thread& thread, int maxDepth, int startDepth);
  // The same frames, all read in one call that also goes deep enough to
  // tell whether the thread has a frame at JVMTI depth depthLimit (see
  // hasFrameAt), when that is at most kLargestRead frames below
  // startDepth. One-frame stacks and negative starts are made as above.
  Stack(Context* ctx, Thread& thread, int maxDepth, int startDepth, int depthLimit);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  int size() const { return count_; }
  bool operator==(const _::BaseNull&) const { return !counted_ || count_ == 0; }
  bool operator!=(const _::BaseNull&) const { return !(*this == Null); }
  bool isValid(int maxDepth, int startDepth) const {
    return startDepth_ == startDepth && maxDepth_ >= maxDepth;
  }
  // Whether the thread's stack has a frame at JVMTI depth `depth` (from the
  // thread's top frame, whatever this stack's start), as the read that made
  // this stack tells: 1 yes, 0 no, -1 that read cannot tell.
  int hasFrameAt(int depth) const;
  // Frame i (0 is the top of this stack); when the thread's stack became
  // shallower than counted, the unknown frame (safe to use). Frames already
  // read are not read again: this is the calling thread's own stack, which
  // cannot change below the native frame asking.
  std::unique_ptr<StackFrame> frame(int i);
  // Frame i's method and position as read, without building the frame
  // (empty past the frames the JVM gave).
  ExFrameInfo frameInfo(int i) const { return readFrame(i); }
  FrameIterator begin() const { return FrameIterator(this, 0, 1); }
  FrameIterator end() const { return FrameIterator(this, count_, 1); }
  FrameIterator rbegin() const { return FrameIterator(this, count_ - 1, -1); }
  FrameIterator rend() const { return FrameIterator(this, -1, -1); }
  void collectLocals(void*, long long, long long) {}

  static bool initialize(Context*) { return true; }
  // The stack with no frames.
  static Stack invalid;
  // How far below its start a stack reads for a depth limit; a limit
  // further down is left to the caller (hasFrameAt may then say -1).
  static constexpr int kLargestRead = 4096;
  // Spare frame buffers now kept for the next reads; at most a few.
  static int spareBuffersKept();

 private:
  Stack();
  // Counts the frames (one-frame stacks: reads the frame).
  void count(jvmtiEnv* jvmti);
  // Builds frame i in place: as read, or the unknown frame when the JVM
  // could not give it (the thread's stack became shallower than counted).
  void buildFrameAt(void* place, int i) const;
  ExFrameInfo readFrame(int i) const;
  Context* ctx_;
  Thread* thread_;
  int maxDepth_;
  int startDepth_;
  int count_;
  bool counted_;
  static constexpr int kFirstRead = 16;

  // Room for the frames read from the JVM: one frame in place; up to 2,048
  // in one of the process's few spare buffers when one is free (given back
  // when the room is dropped), so a throw report's read to the depth limit
  // takes no fresh memory; more, or with no spare free, from the heap.
  class Frames {
   public:
    Frames() = default;
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    ~Frames() { drop(); }
    // Room for n frames (the frames held before are dropped); null when
    // memory runs out.
    jvmtiFrameInfo* reset(int n);
    void drop();
    jvmtiFrameInfo* get() const { return data_; }

   private:
    enum class Kind : uint8_t { kNone, kInPlace, kSpare, kHeap };
    jvmtiFrameInfo* data_ = nullptr;
    Kind kind_ = Kind::kNone;
    jvmtiFrameInfo one_{};
  };

  // The top read_ frames, as last read; readAll_ once no more can be read.
  mutable int read_ = 0;
  mutable bool readAll_ = false;
  mutable Frames frames_;
  // JVMTI depths below knownDepth_ hold frames, depths from bottom_ on none
  // (as far as the limited read saw).
  int knownDepth_ = 0;
  int bottom_ = INT32_MAX;
};

}  // namespace Zor
