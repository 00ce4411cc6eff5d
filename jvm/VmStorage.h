#pragma once

// Minimal native storage on class and method metadata until the full
// storage lands: nothing is stored, so there is nothing to prepare, purge or
// collect, and the compressed-pointer facts are those of "no storage".

#include "jvm/Context.h"

namespace Zor {

class Class;

class VmStorage {
 public:
  bool initialize(Context* ctx) { return true; }
  bool prepare(Class& cls) { return true; }
  void purge(Class& cls) {}
  void gc(Context* ctx, bool manual) {}
  void* getCompressedBase() const { return nullptr; }
  int getCompressedShift() const { return 0; }
  bool getCompressedOop() const { return false; }
};

}  // namespace Zor
