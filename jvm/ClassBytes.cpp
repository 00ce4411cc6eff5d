#include "jvm/ClassBytes.h"

#include <atomic>
#include <cstring>
#include <new>

namespace Zor {

namespace {

// Written classes' buffers kept for the next hook calls, shared by every
// thread. A thread that finds the list busy goes to the heap (or frees its
// buffer) instead of waiting: hook calls run on many threads at once and
// none may stall on another. Made once and never destroyed, so a hook call
// ending while the process exits still finds it.
struct SpareBuffers {
  std::atomic<bool> busy{false};
  size_t count = 0;
  size_t bytes = 0;
  std::vector<unsigned char> buffers[ClassBytes::SPARE_SLOTS];

  bool tryLock() {
    return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire);
  }
  void lock() {
    while (!tryLock()) {
    }
  }
  void unlock() { busy.store(false, std::memory_order_release); }

  // Moves the buffer at i out into `out`; the last one takes its place.
  void takeAt(size_t i, std::vector<unsigned char>& out) {
    out.swap(buffers[i]);
    bytes -= out.capacity();
    buffers[i].swap(buffers[--count]);
  }
  size_t smallest() const {
    size_t least = 0;
    for (size_t i = 1; i < count; ++i) {
      if (buffers[i].capacity() < buffers[least].capacity()) least = i;
    }
    return least;
  }
};

SpareBuffers& spares() {
  static SpareBuffers* buffers = new SpareBuffers();
  return *buffers;
}

// Keeps the buffer as a spare when the bound leaves room for it, pushing
// smaller spares out if that makes room; what is not kept is freed.
void keepSpare(std::vector<unsigned char>& buffer) {
  const size_t capacity = buffer.capacity();
  if (capacity == 0 || capacity > ClassBytes::SPARE_BYTES) return;
  SpareBuffers& s = spares();
  if (!s.tryLock()) return;
  // Freed once the list is unlocked.
  std::vector<unsigned char> pushedOut[ClassBytes::SPARE_SLOTS];
  size_t out = 0;
  while (s.count > 0 &&
         (s.count == ClassBytes::SPARE_SLOTS || s.bytes + capacity > ClassBytes::SPARE_BYTES)) {
    const size_t least = s.smallest();
    if (s.buffers[least].capacity() >= capacity) break;
    s.takeAt(least, pushedOut[out++]);
  }
  if (s.count < ClassBytes::SPARE_SLOTS && s.bytes + capacity <= ClassBytes::SPARE_BYTES) {
    buffer.clear();
    s.buffers[s.count++].swap(buffer);
    s.bytes += capacity;
  }
  s.unlock();
}

}  // namespace

std::vector<ClassBytes::u8> ClassBytes::writtenBuffer(size_t size) {
  std::vector<u8> buffer;
  SpareBuffers& s = spares();
  if (s.tryLock()) {
    size_t best = s.count;
    for (size_t i = 0; i < s.count; ++i) {
      const size_t capacity = s.buffers[i].capacity();
      if (capacity >= size && (best == s.count || capacity < s.buffers[best].capacity())) best = i;
    }
    if (best != s.count) s.takeAt(best, buffer);
    s.unlock();
  }
  if (buffer.capacity() >= size) return buffer;
  try {
    buffer.reserve(size);
  } catch (const std::bad_alloc&) {
    // The heap is short: what is kept goes back first.
    releaseSpares();
    buffer.reserve(size);
  }
  return buffer;
}

size_t ClassBytes::spareBytes() {
  SpareBuffers& s = spares();
  s.lock();
  const size_t bytes = s.bytes;
  s.unlock();
  return bytes;
}

void ClassBytes::releaseSpares() {
  std::vector<u8> released[SPARE_SLOTS];
  SpareBuffers& s = spares();
  s.lock();
  for (size_t i = s.count; i > 0; --i) s.takeAt(i - 1, released[i - 1]);
  s.unlock();
}

ClassBytes::ClassBytes(Context* ctx, int length, const u8* data, jint* outLength, u8** outData)
    : flags_(0),
      ctx_(ctx),
      length_(length),
      data_(data),
      outLength_(outLength),
      outData_(outData),
      view_(nullptr),
      replaced_(false) {}

ClassBytes::~ClassBytes() {
  delete view_;
  keepSpare(written_);
}

void ClassBytes::initBytes() {
  if ((flags_ & kViewTried) != 0) return;
  flags_ |= kViewTried;
  const bool fromWritten = !written_.empty();
  const bool fromNative = fromWritten || !native_.empty();
  const int length = fromWritten  ? static_cast<int>(written_.size())
                     : fromNative ? static_cast<int>(native_.size())
                                  : (data_ != nullptr ? length_ : 0);
  const void* source = fromWritten  ? static_cast<const void*>(written_.data())
                       : fromNative ? static_cast<const void*>(native_.data())
                                    : static_cast<const void*>(data_);
  view_ = new Array<Byte>(ctx_, length, true);
  if (*view_ == Null || view_->size() != length ||
      (length > 0 && !view_->copyFrom(static_cast<const jbyte*>(source), length))) {
    delete view_;
    view_ = nullptr;
    return;
  }
  flags_ |= kViewExists;
}

Array<Byte>& ClassBytes::bytes() {
  initBytes();
  return view_ != nullptr ? *view_ : Array<Byte>::invalid;
}

void ClassBytes::initNativeBytes() {
  if (view_ == nullptr) {
    if (!written_.empty()) {
      native_.assign(reinterpret_cast<const char*>(written_.data()), written_.size());
      keepSpare(written_);
      std::vector<u8>().swap(written_);
    }
    return;
  }
  std::string copy(static_cast<size_t>(view_->size()), '\0');
  if (view_->size() > 0 && !view_->copyTo(reinterpret_cast<jbyte*>(&copy[0]), view_->size())) return;
  native_.swap(copy);
}

std::string& ClassBytes::asString() {
  initNativeBytes();
  return native_;
}

ClassBytes& ClassBytes::operator=(Returnable<Array<Byte>> replacement) {
  if (replacement == Null) return *this;
  if (view_ != nullptr) {
    *view_ = std::move(replacement);
  } else {
    view_ = new Array<Byte>(std::move(replacement), true);
    flags_ |= kViewTried | kViewExists;
  }
  replaced_ = true;
  return *this;
}

void ClassBytes::dropReplacement() {
  flags_ &= ~static_cast<uint64_t>(kViewTried | kViewExists);
  delete view_;
  view_ = nullptr;
  keepSpare(written_);
  std::vector<u8>().swap(written_);
}

void ClassBytes::setNative(const char* bytes, size_t length) {
  if (length == 0) return;
  dropReplacement();
  native_.assign(bytes, length);
  replaced_ = true;
}

ClassBytes& ClassBytes::operator=(const std::string& replacement) {
  setNative(replacement.data(), replacement.size());
  return *this;
}

ClassBytes& ClassBytes::operator=(const std::vector<u8>& replacement) {
  setNative(reinterpret_cast<const char*>(replacement.data()), replacement.size());
  return *this;
}

ClassBytes& ClassBytes::operator=(std::vector<u8>&& replacement) {
  if (replacement.empty()) return *this;
  dropReplacement();
  native_.clear();
  written_.swap(replacement);
  replaced_ = true;
  return *this;
}

bool ClassBytes::instrument() {
  if (!replaced_) return true;
  replaced_ = false;
  return view_ != nullptr ? instrumentFromBytes() : instrumentFromNativeBytes();
}

JvmtiMemory<ClassBytes::u8> ClassBytes::allocateOutput(int length) {
  jvmtiEnv* jvmti = ctx_ != nullptr ? ctx_->jvmti() : nullptr;
  if (jvmti == nullptr || outData_ == nullptr || outLength_ == nullptr) return {};
  // A replacement committed earlier in the same hook call is superseded.
  if (*outData_ != nullptr) {
    JvmtiMemory<u8>(jvmti, *outData_).reset();
    *outData_ = nullptr;
    *outLength_ = 0;
  }
  JvmtiMemory<u8> buffer;
  if (jvmti->Allocate(length, buffer.out(jvmti)) != JVMTI_ERROR_NONE) return {};
  return buffer;
}

bool ClassBytes::instrumentFromBytes() {
  const int length = view_->size();
  if (length <= 0) return true;
  JvmtiMemory<u8> buffer = allocateOutput(length);
  if (!buffer) return false;
  // Never hand the JVM a buffer of unknown content: the owner gives it back.
  if (!view_->copyTo(reinterpret_cast<jbyte*>(buffer.get()), length)) return false;
  // The JVM frees the new bytes itself.
  *outData_ = buffer.release();
  *outLength_ = length;
  return true;
}

bool ClassBytes::instrumentFromNativeBytes() {
  const bool fromWritten = !written_.empty();
  const size_t size = fromWritten ? written_.size() : native_.size();
  if (size == 0) return true;
  const int length = static_cast<int>(size);
  JvmtiMemory<u8> buffer = allocateOutput(length);
  if (!buffer) return false;
  std::memcpy(buffer.get(), fromWritten ? static_cast<const void*>(written_.data()) : native_.data(), size);
  *outData_ = buffer.release();
  *outLength_ = length;
  return true;
}

}  // namespace Zor
