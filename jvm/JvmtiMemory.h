#pragma once

// The one owner of memory that JVMTI allocated for us (names, signatures,
// tables, class bytes). It gives the block back with Deallocate in its
// destructor, so no early return or exception can leak it, and it is
// move-only: a copy would give the same block back twice.
//
// Deallocate may be called from any thread with the environment that
// allocated the block, so the owner keeps that environment with the block.

#include <jvmti.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace Zor {

template <class T>
class JvmtiMemory {
 public:
  JvmtiMemory() = default;
  // Takes a block (may be null) allocated by jvmti.
  JvmtiMemory(jvmtiEnv* jvmti, T* block) : jvmti_(jvmti), block_(block) {}
  JvmtiMemory(JvmtiMemory&& other) noexcept : jvmti_(other.jvmti_), block_(other.release()) {}
  JvmtiMemory& operator=(JvmtiMemory&& other) noexcept {
    if (this != &other) {
      reset();
      jvmti_ = other.jvmti_;
      block_ = other.release();
    }
    return *this;
  }
  JvmtiMemory(const JvmtiMemory&) = delete;
  JvmtiMemory& operator=(const JvmtiMemory&) = delete;
  ~JvmtiMemory() { reset(); }

  // The out parameter of a JVMTI call that allocates: gives back what the
  // owner held and remembers the environment that will allocate the next block.
  T** out(jvmtiEnv* jvmti) {
    reset();
    jvmti_ = jvmti;
    return &block_;
  }
  // Gives the block back now.
  void reset() {
    if (block_ != nullptr && jvmti_ != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(block_));
    block_ = nullptr;
  }
  // Hands the block to a caller that frees it itself (the class-file hook's
  // new bytes go to the JVM, which frees them).
  T* release() {
    T* b = block_;
    block_ = nullptr;
    return b;
  }

  T* get() const { return block_; }
  T& operator[](std::size_t i) const { return block_[i]; }
  explicit operator bool() const { return block_ != nullptr; }
  jvmtiEnv* environment() const { return jvmti_; }

 private:
  jvmtiEnv* jvmti_ = nullptr;
  T* block_ = nullptr;
};

// For the char* out parameters of GetMethodName, GetClassSignature and the like.
using JvmtiString = JvmtiMemory<char>;

// Gives back blocks that a JVMTI-filled structure holds by raw pointer (the
// strings inside local-variable, event and extension tables), each through
// the one owner.
inline void deallocateEach(jvmtiEnv* jvmti, std::initializer_list<void*> blocks) {
  for (void* block : blocks) JvmtiString(jvmti, static_cast<char*>(block)).reset();
}

}  // namespace Zor
