#pragma once

// The view of one class-file load hook call: the bytes the JVM is loading,
// and replacement bytes set either as a Java byte[] (made by Java code) or
// as native bytes (made by the class-file library), committed into the
// hook's out-parameters in a buffer from JVMTI Allocate, which the JVM frees.
// Used only by the thread running the hook, for the length of that call.

#include "jvm/Array.h"
#include "jvm/JvmtiMemory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zor {

class ClassBytes {
 public:
  using u8 = unsigned char;

  ClassBytes(Context* ctx, int length, const u8* data, jint* outLength, u8** outData);
  ClassBytes(const ClassBytes&) = delete;
  ClassBytes& operator=(const ClassBytes&) = delete;
  ~ClassBytes();

  // The bytes as a Java byte[] (the replacement when one was set natively,
  // else the loaded bytes), made on first use; Array<Byte>::invalid when it
  // cannot be made.
  Array<Byte>& bytes();
  // The current bytes as a native string: the byte[] view's content when one
  // exists, else the native replacement (empty when none).
  std::string& asString();

  ClassBytes& operator=(Returnable<Array<Byte>> replacement);
  ClassBytes& operator=(const std::string& replacement);
  ClassBytes& operator=(const std::vector<u8>& replacement);
  // Takes the vector's buffer over instead of copying it (a class written
  // for this hook call); an empty one changes nothing, as above.
  ClassBytes& operator=(std::vector<u8>&& replacement);
  // Commits the replacement; false only when JVMTI Allocate failed.
  bool instrument();

  // An empty vector with room for at least `size` bytes, in which a class
  // for a hook call is written: the buffer of an earlier call's written
  // class when one large enough is spare (its pages are already touched),
  // else a new one. A hook call gives its written buffer back as a spare
  // when it ends. Throws std::bad_alloc as reserve() does, after the spares
  // were freed and the heap asked again.
  static std::vector<u8> writtenBuffer(size_t size);
  // What the process keeps at most, in all and in buffers, whatever the
  // number of threads: larger buffers push smaller ones out, and one larger
  // than the whole bound is freed.
  static constexpr size_t SPARE_BYTES = 512 * 1024;
  static constexpr size_t SPARE_SLOTS = 4;
  // The capacity of the buffers spare now.
  static size_t spareBytes();
  // Frees every spare buffer (the agent's shutdown).
  static void releaseSpares();

  int length() const { return length_; }
  Context* context() const { return ctx_; }
  const u8* data() const { return data_; }

 private:
  enum : uint64_t { kViewTried = 1, kViewExists = 2 };
  void initBytes();
  void initNativeBytes();
  bool instrumentFromBytes();
  bool instrumentFromNativeBytes();
  // Frees an earlier committed buffer and allocates one of length bytes.
  JvmtiMemory<u8> allocateOutput(int length);
  void setNative(const char* bytes, size_t length);
  // Drops the byte[] view and any native replacement: a new one follows.
  void dropReplacement();

  uint64_t flags_;
  Context* ctx_;
  jint length_;
  const u8* data_;
  jint* outLength_;
  u8** outData_;
  Array<Byte>* view_;
  std::string native_;
  // A native replacement taken over as written (then native_ is empty);
  // asString() moves it into native_ when asked.
  std::vector<u8> written_;
  bool replaced_;
};

}  // namespace Zor
