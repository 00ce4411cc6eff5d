#pragma once

// Where the storage words of classes and methods live, and the purging of
// the storage of unloaded classes.
//
// Class words are the int field "idx$" that the agent adds to
// java.lang.Class, so every class mirror (array and primitive classes
// included) carries its own word. Alignment gaps in HotSpot's metadata are
// never written: on JDK 17 the first gap that the type tables suggest lies
// inside InstanceKlass::_nest_host.
//
// Method words live in a side table keyed by jmethodID. A jmethodID may be
// handed to another method of the same loader once a redefinition freed the
// old one, so a positive word counts only while the validation table holds
// the same HotSpot method at the word's slot.

#include "jvm/Context.h"
#include "jvm/Published.h"
#include "jvm/SimpleGrowablePointersArray.h"
#include "jvm/Storage.h"
#include "platform/LocalStorageMap.h"
#include "platform/LockFreeRWLock.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace ZizoDude {
class GrowablePointersArray;
}

namespace Zor {

class Class;
class Field;
class Method;

namespace Classes {
// java/lang/Class with its optional int field "idx$", looked up by hand
// (it may be missing) and kept at its named index.
struct __Class2 {
  enum FieldIndex : int { kIdx, kFieldCount };
  static Class* type;
  static std::vector<Field*> fields;
  static PublishedFlag _initialized;
};
}  // namespace Classes

// One node of the list of methods whose word is being given a slot.
struct MethodInitRecords {
  std::atomic<void*> method{nullptr};
  MethodInitRecords* next = nullptr;
};

class VmStorage {
 public:
  VmStorage() = default;
  VmStorage(const VmStorage&) = delete;
  VmStorage& operator=(const VmStorage&) = delete;

  // Placement of both kinds of words; false leaves every look-up null.
  bool initialize(Context* ctx);
  bool initCLS(Context* ctx);
  bool initMLS();
  bool placed() const { return classFieldOffset_ > 0; }

  // The class word; null without a reference or without placement.
  StorageWord storage(Class& cls);
  // The method word after validation (stale values are reset to 0).
  StorageWord storage(jmethodID id);
  // The method word without validation; creates the side-table entry.
  StorageWord getStorage(jmethodID id);
  // The method word when the side table has one; never creates it.
  StorageWord findStorage(jmethodID id);
  // The method word's value after validation, as storage(id) would give it
  // now, read first from the calling thread's memo of the slots it found.
  // A memoised slot counts only while the jmethodID still refers to the same
  // HotSpot method and the validation table still names that method at the
  // slot (a purge clears the slot's entry, a redefinition moves the id).
  int32_t validatedWord(jmethodID id);

  bool prepare(Class& cls);
  // Detaches the storage of an unloading class (HotSpot's unload event).
  void purge(Class& cls);
  // Detaches the storage whose class word is wordValue: the class block,
  // its method blocks, and queues them for deletion.
  void purgeClassWord(int32_t wordValue);
  // Full scan (purge every class slot no loaded class owns), then deletes
  // the queued blocks that no handle references any more.
  void gc(Context* ctx, bool fullScan);
  // The deletion step of gc alone; the number of entries still queued.
  size_t collectQueue();

  // ---- Method validation ----
  // Records that the method's word is being given a slot.
  static MethodInitRecords* mark(void* method);
  static void unmark(MethodInitRecords* node);
  static bool isMarked(void* method);
  // Stores the method at the validation index before its word names it.
  static bool cacheIndex(int index, void* method, jmethodID id);
  // The HotSpot method a jmethodID refers to; null when it cannot be read.
  static void* methodAddress(jmethodID id);

  static ZizoDude::GrowablePointersArray& typeCache(Class&);
  static ZizoDude::GrowablePointersArray& typeCache(Method&);
  static ZizoDude::LockFreeRWLock& classCacheAddLock() { return addLock_; }

  // Method slot index -> the HotSpot method that owns it.
  static SimpleGrowablePointersArray cache;

  // Compressed-pointer facts: not read, since the class word never comes
  // from class metadata.
  void* getCompressedBase() const { return nullptr; }
  int getCompressedShift() const { return 0; }
  bool getCompressedOop() const { return false; }

 private:
  bool validate(const StorageWord& word, void* method);
  void purgeClassMethods(Storage& cls, std::vector<void*>& methods);
  void queueForPurging(void* classObject, std::vector<void*>& methods);

  long long classFieldOffset_ = -1;
  std::mutex queueMutex_;
  std::map<void*, std::vector<void*>> purgeQueue_;

  static ZizoDude::LockFreeRWLock addLock_;
  // jmethodID -> method word.
  static ZizoDude::LocalStorageMap methodWords_;
  // Method slot index -> the jmethodID whose side-table entry names it.
  static SimpleGrowablePointersArray methodIds_;
  static std::atomic<MethodInitRecords*> head_;
};

}  // namespace Zor
