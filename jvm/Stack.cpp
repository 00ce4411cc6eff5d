#include "jvm/Stack.h"

#include "jvm/Method.h"
#include "jvm/Thread.h"

#include <algorithm>
#include <atomic>

namespace Zor {

namespace {

// The spare frame buffers, each of kSpareFrames frames (the hits' depth
// limit and more); a null slot keeps none. Taken and given back with one
// atomic operation each, never waiting: a thread that finds no spare takes
// a new buffer, kept afterwards when a slot is empty. At most kSpares are
// kept (128 KiB), for the life of the process.
constexpr int kSpareFrames = 2048;
constexpr int kSpares = 4;
std::atomic<jvmtiFrameInfo*> spareBuffers[kSpares] = {};

}  // namespace

jvmtiFrameInfo* Stack::Frames::reset(int n) {
  drop();
  if (n <= 0) return nullptr;
  if (n == 1) {
    kind_ = Kind::kInPlace;
    data_ = &one_;
    return data_;
  }
  if (n <= kSpareFrames) {
    for (std::atomic<jvmtiFrameInfo*>& slot : spareBuffers) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      jvmtiFrameInfo* spare = slot.exchange(nullptr, std::memory_order_acquire);
      if (spare != nullptr) {
        data_ = spare;
        kind_ = Kind::kSpare;
        return data_;
      }
    }
    data_ = new (std::nothrow) jvmtiFrameInfo[kSpareFrames];
    kind_ = data_ != nullptr ? Kind::kSpare : Kind::kNone;
    return data_;
  }
  data_ = new (std::nothrow) jvmtiFrameInfo[static_cast<size_t>(n)];
  kind_ = data_ != nullptr ? Kind::kHeap : Kind::kNone;
  return data_;
}

void Stack::Frames::drop() {
  if (kind_ == Kind::kSpare) {
    for (std::atomic<jvmtiFrameInfo*>& slot : spareBuffers) {
      jvmtiFrameInfo* empty = nullptr;
      if (slot.compare_exchange_strong(empty, data_, std::memory_order_release, std::memory_order_relaxed)) {
        data_ = nullptr;
        break;
      }
    }
  }
  if (kind_ == Kind::kSpare || kind_ == Kind::kHeap) delete[] data_;
  data_ = nullptr;
  kind_ = Kind::kNone;
}

int Stack::spareBuffersKept() {
  int kept = 0;
  for (const std::atomic<jvmtiFrameInfo*>& slot : spareBuffers) {
    if (slot.load(std::memory_order_acquire) != nullptr) ++kept;
  }
  return kept;
}

StackFrame::StackFrame(Context* ctx, Thread* thread, int index, const ExFrameInfo& info)
    : ctx_(ctx),
      thread_(thread),
      index_(index),
      depth_(thread != nullptr ? index + thread->depthOffset() : index),
      location_(static_cast<int>(info.location)) {
  if (info.method != nullptr) method_.emplace(ctx, info.method, -1);
}

Method& StackFrame::method() {
  return method_.has_value() ? *method_ : Method::invalid;
}
void* StackFrame::methodKey() {
  return method_.has_value() ? method_->key() : nullptr;
}

jthread StackFrame::threadRef() const {
  return thread_ != nullptr ? thread_->reference() : nullptr;
}

jvmtiEnv* StackFrame::readEnv() {
  jvmtiEnv* jvmti = ctx_ != nullptr ? ctx_->jvmti() : nullptr;
  if (jvmti == nullptr) readDone(JVMTI_ERROR_INVALID_ENVIRONMENT);
  return jvmti;
}

bool StackFrame::readDone(jvmtiError err) {
  readError_ = err;
  if (err == JVMTI_ERROR_NONE) return true;
  if (ctx_ != nullptr) ctx_->setErrorCode(err);
  return false;
}

bool StackFrame::get(int slot, int* out, const ExtraData&) {
  jvmtiEnv* jvmti = readEnv();
  return jvmti != nullptr && readDone(jvmti->GetLocalInt(threadRef(), depth_, slot, out));
}
bool StackFrame::get(int slot, long long* out, const ExtraData&) {
  jvmtiEnv* jvmti = readEnv();
  jlong value = 0;
  if (jvmti == nullptr || !readDone(jvmti->GetLocalLong(threadRef(), depth_, slot, &value))) return false;
  *out = value;
  return true;
}
bool StackFrame::get(int slot, float* out, const ExtraData&) {
  jvmtiEnv* jvmti = readEnv();
  return jvmti != nullptr && readDone(jvmti->GetLocalFloat(threadRef(), depth_, slot, out));
}
bool StackFrame::get(int slot, double* out, const ExtraData&) {
  jvmtiEnv* jvmti = readEnv();
  return jvmti != nullptr && readDone(jvmti->GetLocalDouble(threadRef(), depth_, slot, out));
}
bool StackFrame::get(int slot, const ExtraData&, Object* out) {
  if (out == nullptr) return readDone(JVMTI_ERROR_NULL_POINTER);
  jvmtiEnv* jvmti = readEnv();
  jobject value = nullptr;
  if (jvmti == nullptr || !readDone(jvmti->GetLocalObject(threadRef(), depth_, slot, &value))) return false;
  *out = Returnable<Object>(ctx_, value);
  return true;
}

Stack Stack::invalid;

Stack::Stack() : ctx_(nullptr), thread_(nullptr), maxDepth_(0), startDepth_(0), count_(0), counted_(false) {}

Stack::Stack(Context* ctx, Thread& thread, int maxDepth, int startDepth)
    : ctx_(ctx), thread_(&thread), maxDepth_(maxDepth), startDepth_(startDepth), count_(0), counted_(false) {
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  if (jvmti != nullptr) count(jvmti);
}

Stack::Stack(Context* ctx, Thread& thread, int maxDepth, int startDepth, int depthLimit)
    : ctx_(ctx), thread_(&thread), maxDepth_(maxDepth), startDepth_(startDepth), count_(0), counted_(false) {
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  if (jvmti == nullptr) return;
  if (maxDepth < 2 || startDepth < 0) {
    count(jvmti);
    return;
  }
  // A hit used to walk the whole stack three times before looking at a
  // frame: a frame at the depth limit, GetFrameCount, then the frames. One
  // read to the bottom (or just past the limit) answers all three; filling
  // in the frames costs little beside the walk itself.
  const long long pastLimit = static_cast<long long>(depthLimit) + 1 - startDepth;
  const int want = static_cast<int>(
      std::max<long long>(maxDepth, depthLimit >= 0 && pastLimit <= kLargestRead ? pastLimit : 0));
  jvmtiFrameInfo* frames = frames_.reset(want);
  if (frames == nullptr) {
    count(jvmti);
    return;
  }
  jint got = 0;
  jvmtiError err = jvmti->GetStackTrace(nullptr, startDepth, want, frames, &got);
  if (err == JVMTI_ERROR_ILLEGAL_ARGUMENT) {
    // A start at or below the bottom of the stack: no frame from there on.
    err = JVMTI_ERROR_NONE;
    got = 0;
    bottom_ = startDepth;
  } else if (err == JVMTI_ERROR_NONE) {
    if (got > 0) knownDepth_ = startDepth + got;
    if (got < want) bottom_ = startDepth + got;
  }
  ctx->setErrorCode(err);
  if (err != JVMTI_ERROR_NONE) {
    frames_.drop();
    return;
  }
  counted_ = true;
  count_ = std::min(static_cast<int>(got), maxDepth);
  read_ = count_;
  readAll_ = true;
}

int Stack::hasFrameAt(int depth) const {
  if (depth < 0) return -1;
  if (depth < knownDepth_) return 1;
  return depth >= bottom_ ? 0 : -1;
}

void Stack::count(jvmtiEnv* jvmti) {
  Context* ctx = ctx_;
  const int maxDepth = maxDepth_;
  const int startDepth = startDepth_;
  if (maxDepth == 1 && startDepth >= 0) {
    // The throw and catch reports ask for one frame a few levels down:
    // reading it walks only the frames above it, where GetFrameCount walks
    // the whole stack (hundreds of frames in a compiler or a server), which
    // made the count the largest part of a report's cost. JVMTI calls a
    // start at or below the bottom of the stack an illegal argument: then no
    // frame is left, as with a count.
    // The frame read is kept: the throw-site hook asks for it right after,
    // and reading it again walked the same frames a second time on every
    // throw of an instrumented method.
    jvmtiFrameInfo* read = frames_.reset(1);
    jint got = 0;
    jvmtiError err = jvmti->GetStackTrace(nullptr, startDepth, 1, read, &got);
    if (err == JVMTI_ERROR_ILLEGAL_ARGUMENT) {
      err = JVMTI_ERROR_NONE;
      got = 0;
    }
    ctx->setErrorCode(err);
    if (err != JVMTI_ERROR_NONE) {
      frames_.drop();
      return;
    }
    counted_ = true;
    count_ = got > 0 ? 1 : 0;
    read_ = count_;
    readAll_ = true;
    return;
  }
  jint frames = 0;
  // Always the calling thread: its stack cannot change while it is here.
  jvmtiError err = jvmti->GetFrameCount(nullptr, &frames);
  ctx->setErrorCode(err);
  if (err != JVMTI_ERROR_NONE) return;
  counted_ = true;
  count_ = std::max(0, std::min(frames - startDepth, maxDepth));
  // The count tells the depth check as well (a hit whose thread already
  // counted its stack, a parked hit's for one).
  knownDepth_ = frames;
  bottom_ = frames;
}

ExFrameInfo Stack::readFrame(int i) const {
  jvmtiEnv* jvmti = ctx_ != nullptr ? ctx_->jvmti() : nullptr;
  if (i < 0 || i >= count_ || jvmti == nullptr) return ExFrameInfo();
  if (i >= read_ && !readAll_) {
    // HotSpot walks from the top to the start of every request, so reading
    // frame by frame walked a stack of n frames n times: stack walks were
    // over half of the CPU of a compiler's main thread while its exceptions
    // were reported. Each read now starts at the top and goes at least twice
    // as deep as the one before, so a whole walk costs about two walks and
    // one that stops early reads few frames.
    const int want = std::min(count_, std::max({i + 1, 2 * read_, kFirstRead}));
    jvmtiFrameInfo* frames = frames_.reset(want);
    jint got = 0;
    if (frames == nullptr ||
        jvmti->GetStackTrace(nullptr, startDepth_, want, frames, &got) != JVMTI_ERROR_NONE) {
      got = 0;
    }
    read_ = got;
    // Fewer than asked: the thread's stack is shallower than counted, and
    // reading again would give no more.
    readAll_ = got < want || got == count_;
  }
  if (i >= read_) return ExFrameInfo();
  const jvmtiFrameInfo& frame = frames_.get()[static_cast<size_t>(i)];
  return ExFrameInfo(frame.method, frame.location);
}

void Stack::buildFrameAt(void* place, int i) const {
  ExFrameInfo info = readFrame(i);
  const bool known = info.method != nullptr;
  new (place) StackFrame(ctx_, known ? thread_ : nullptr, known ? i : -1, info);
}

std::unique_ptr<StackFrame> Stack::frame(int i) {
  ExFrameInfo info = readFrame(i);
  const bool known = info.method != nullptr;
  return std::unique_ptr<StackFrame>(new StackFrame(ctx_, known ? thread_ : nullptr, known ? i : -1, info));
}

StackFrame* Stack::FrameIterator::build() {
  if (!built_) {
    stack_->buildFrameAt(storage_, index_);
    built_ = true;
  }
  return frame();
}

void Stack::FrameIterator::destroy() {
  if (built_) frame()->~StackFrame();
  built_ = false;
}

}  // namespace Zor
