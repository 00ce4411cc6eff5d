#pragma once

// Minimal method handle until the full one lands (lazy facts, bytecode,
// exception tables, storage, typed calls): a jmethodID with its name,
// descriptor and declaring class name.

#include "jvm/Context.h"

#include <string>
#include <vector>

namespace ZizoDude {
class GrowablePointersArray;
class LocalStorageMap;
}  // namespace ZizoDude

namespace Zor {

class Method {
 public:
  Method(Context* ctx, jmethodID id) : ctx_(ctx), id_(id) {}

  Context* context() const { return ctx_; }
  jmethodID id() const { return id_; }
  std::string name() const;
  std::string signature() const;
  // The internal name of the declaring class; empty when unavailable.
  std::string declaringClassName() const;

  // Start-up step of the layer's tools; nothing to prepare yet.
  static bool initialize() { return true; }
  // The table of local-variable tables, made when experimental mode starts:
  // one slot per frame id at index frame id - 1, whose low 32 bits hold the
  // method's locals-table code (0 for fully instrumented locals).
  static ZizoDude::GrowablePointersArray* localTables;

  // ---- Frame ids (small integers from 1, one per instrumented method) ----
  // The 64-bit key of a method: methodKey (class.name descriptor) + "#" +
  // loader id, hashed.
  static long long convertToFrameIndexKey(int loaderId, const std::string& methodKey);
  // The key's frame id, allocated on first request. Waits while another
  // thread allocates it. 0 when no slot could be added for it (out of
  // memory, or experimental mode never started): the cell is set back to 0,
  // so waiters stop and a later request tries again.
  static int generateFrameIndex(long long key);
  // The zero-based frame index of a method key, -1 when it has none; waits
  // while its frame id is being allocated.
  static int frameIndexForKey(long long key);
  static void addLocalsTable(int frameId, int code);
  // Forgets the frame ids of an instrumentation attempt that was undone.
  static void revertFrameIds(const std::vector<long long>& keys);
  // Records a frame id known from elsewhere and grows the table of locals
  // codes to frameId + 1 slots.
  static void registerFrameIndexHelper(long long frameId, int loaderId, const std::string& methodKey);
  // 200 without a slot for the index, else the slot's code translated.
  static int localsErrorCode(int frameIndex);

 private:
  Context* ctx_;
  jmethodID id_;
};

// Method key -> frame-id cell: 0 none, -1 (all ones) being allocated, n > 0
// frame id n.
extern ZizoDude::LocalStorageMap methodsToFrames;

// Frame id for (loader id, method key); what the frame natives call.
int generateFrameIndex(int loaderId, const std::string& methodKey);
// The instrumentation engine reports how a method's locals were
// instrumented, right after it got the method's frame id.
void registerLocalsTable(int frameId, int code);
// Locals-table code -> the layer's error number: 0 -> 0, -1..-4 -> 201..204,
// anything else -> 255.
int translateLocalsErrorCodeToJVMTI(int code);

}  // namespace Zor
