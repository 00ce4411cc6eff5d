#pragma once

// A loaded class's constant pool, as the JVM hands it out (the raw entries
// without their count), read into the class-file library's pool so that
// scanners can take references and texts by index.

#include "classfile/ConstPool.h"
#include "classfile/Context.h"

class RawConstPool {
 public:
  RawConstPool() : pool_(&context_) {}
  RawConstPool(const RawConstPool&) = delete;
  RawConstPool& operator=(const RawConstPool&) = delete;

  // Builds the class-file image of the pool (the big-endian entry count,
  // then the entries) and reads it; false when the bytes do not read as a
  // pool of that many entries.
  bool read(const unsigned char* entries, int byteCount, int count);

  const RUD::ConstPool& pool() const { return pool_; }
  bool valid() const { return valid_; }

 private:
  RUD::Context context_;
  RUD::ConstPool pool_;
  bool valid_ = false;
};
