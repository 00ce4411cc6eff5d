#pragma once

// The local-variable table of a method as JVMTI reports it, and the handle of
// one local. The snapshot encoders name and type the locals of a captured
// frame through it, and the bytecode scanners read the live ranges.

#include "jvm/ExtraData.h"
#include "jvm/Handles.h"
#include "jvm/VmObjArray.h"

#include <cstdint>

namespace Zor {

class Method;

// One JVMTI local-variable entry (the strings stay JVMTI's) and a copy of
// its slot, taken when the table is built.
struct LocalVariableEntry {
  jlocation startLocation;
  jint length;
  char* name;
  char* signature;
  char* genericSignature;
  jint slot;
  jint internalIndex;
};

class Local {
 public:
  // owns: the handle gives the entry's three strings back to JVMTI when it
  // goes. Handles made by a table never own them (the table does).
  Local(Context* ctx, LocalVariableEntry* entry, bool owns) : ctx_(ctx), entry_(entry), owns_(owns) {}
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  ~Local();

  bool operator==(const _::BaseNull&) const { return entry_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return entry_ != nullptr; }

  // Null (or -1) for the handle of no entry.
  const char* name() const { return entry_ != nullptr ? entry_->name : nullptr; }
  const char* desc() const { return entry_ != nullptr ? entry_->signature : nullptr; }
  const char* generic() const { return entry_ != nullptr ? entry_->genericSignature : nullptr; }
  int index() const { return entry_ != nullptr ? entry_->slot : -1; }
  int internalIndex() const { return entry_ != nullptr ? entry_->internalIndex : -1; }
  // The live range [start, end) in bytecode indexes; methods are far below
  // 2^31 bytes, so 32 bits hold it.
  int start() const {
    return entry_ != nullptr ? static_cast<int>(static_cast<uint32_t>(entry_->startLocation)) : -1;
  }
  int end() const {
    return entry_ != nullptr ? static_cast<int>(static_cast<uint32_t>(entry_->startLocation) +
                                                static_cast<uint32_t>(entry_->length))
                             : -1;
  }
  const ExtraData& extraData() const { return ExtraData::invalid; }

 private:
  Context* ctx_;
  LocalVariableEntry* entry_;
  bool owns_;
};

using LocalTable = VmObjArray<LocalVariableEntry, Local, Method>;

}  // namespace Zor
