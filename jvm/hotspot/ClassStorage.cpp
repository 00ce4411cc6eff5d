// The native storage views of a class handle.

#include "jvm/Class.h"

#include "jvm/VMInstance.h"
#include "jvm/hotspot/VmStorage.h"
#include "platform/GrowablePointersArray.h"

namespace Zor {

ZizoDude::GrowablePointersArray Class::cache;
std::string (*Class::storageKeyFunc)(Class&, void*) = nullptr;
void (*Class::purgedFunc)(void*) = nullptr;
void (*Class::purgingFunc)(void*) = nullptr;

namespace {

StorageWord classWord(Class& cls) {
  VmStorage* storage = VM::Instance::inst()->storage();
  return storage != nullptr ? storage->storage(cls) : StorageWord();
}

}  // namespace

// kStorageTried limits init() to one attempt: later calls go through reinit() on storage_, or get
// an empty proxy if that attempt failed. The outcome is also recorded for the const view, because
// both views share the one storage_ object.
LocalStorageProxy Class::storage() {
  if (has(kStorageTried))
    return has(kStorageValid) ? LocalStorageProxy(storage_.reinit()) : LocalStorageProxy();
  flags_ |= kStorageTried;
  StorageWord word = classWord(*this);
  bool ok = word != Null && storage_.init(word, this);
  settle(kStorageValid, ok);
  flags_ |= kConstStorageTried;
  settle(kConstStorageValid, ok);
  return ok ? LocalStorageProxy(&storage_) : LocalStorageProxy();
}

LocalStorageProxy Class::constStorage() {
  if (has(kConstStorageTried))
    return has(kConstStorageValid) ? LocalStorageProxy(storage_.reinit()) : LocalStorageProxy();
  StorageWord word = classWord(*this);
  if (word == Null) {
    // Without a storage word there is nothing to initialise, so storage() is marked as tried too
    // and will not look the word up again.
    flags_ |= kStorageTried;
    settle(kStorageValid, false);
    settle(kConstStorageValid, false);
    return LocalStorageProxy();
  }
  if (!storage_.constInit(word, cache, this)) return LocalStorageProxy();
  // storage_ is now filled, so storage() must take its reinit() path instead of running init()
  // over it.
  flags_ |= kStorageTried | kStorageValid;
  return LocalStorageProxy(&storage_);
}

Storage* Class::getStorageForPurging(Storage& out) {
  StorageWord word = classWord(*this);
  if (word == Null) return nullptr;
  int32_t value = word.load();
  // Only a positive slot value goes on; zero or a negative one yields null and leaves `out`
  // untouched.
  return value > 0 ? getStorageForPurging(value, out) : nullptr;
}

Storage* Class::getStorageForPurging(int slotValue, Storage& out) {
  bool ok = out.constInit(slotValue, cache, nullptr);
  // Runs even when constInit() failed, whereas free() needs the successful one.
  out.markedForDeletion(cache);
  if (ok) out.free();
  return ok ? &out : nullptr;
}

std::string Class::storageKey(Class& cls) {
  return storageKeyFunc != nullptr ? storageKeyFunc(cls, nullptr) : std::string();
}

std::string Class::storageKey(Storage& s) {
  // There is no class at hand here, so the callback gets `invalid` and has to work from the object
  // pointer.
  return storageKeyFunc != nullptr ? storageKeyFunc(invalid, s.object()) : std::string();
}

}  // namespace Zor
