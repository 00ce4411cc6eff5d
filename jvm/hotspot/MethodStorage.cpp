// The native storage views of a method handle.

#include "jvm/Method.h"

#include "jvm/Class.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/VmStorage.h"
#include "platform/GrowablePointersArray.h"

#include <unistd.h>

namespace Zor {

ZizoDude::GrowablePointersArray Method::cache;
void (*Method::purgingFunc)(void*) = nullptr;
void (*Method::purgedFunc)(void*) = nullptr;
std::string (*Method::storageKeyFunc)(Method&, void*) = nullptr;
void (*Method::createHeadStorageFunc)(Method&) = nullptr;

namespace {

constexpr useconds_t kWaitMicros = 3000;

VmStorage* vmStorage() {
  return VM::Instance::inst()->storage();
}

}  // namespace

bool Method::resetMethodsCaches(bool readOnly) {
  if (createHeadStorageFunc != nullptr) createHeadStorageFunc(*this);
  Class& owner = declaringClass();
  if (owner == Null) return false;
  LocalStorage head(readOnly ? owner.constStorage() : owner.storage());
  if (head == Null || !head->holder()) return false;
  Storage& cls = *head.get();
  for (;;) {
    if (cls.casNext(Storage::kMethodsNotReset, Storage::kMethodsResetting)) {
      VmStorage* storage = vmStorage();
      for (Method& m : owner.methods()) {
        StorageWord word = storage != nullptr ? storage->findStorage(m.id()) : StorageWord();
        if (word != Null) word.store(0);
      }
      cls.setNext(Storage::kMethodsReset);
      break;
    }
    if (cls.next() != Storage::kMethodsResetting) break;
    usleep(kWaitMicros);
  }
  return true;
}

bool Method::classReadyFor(const StorageWord& word, bool readOnly) {
  // The words of a class's methods are reset before the first of them gets
  // a block, and a method's block is only given after that; a word that
  // (validated) already names this method's block is past it. The check
  // itself asked JVMTI for the declaring class and read the class's block
  // through its mirror for every new method handle: on every frame of every
  // hit, where the method's block is almost always there already.
  return (word != Null && word.load() > 0) || resetMethodsCaches(readOnly);
}

LocalStorageProxy Method::storage() {
  if ((flags_ & kStorageTried) != 0)
    return (flags_ & kStorageValid) != 0 ? LocalStorageProxy(storage_.reinit()) : LocalStorageProxy();
  flags_ |= kStorageTried | kConstStorageTried;
  flags_ &= ~(kStorageValid | kConstStorageValid);
  VmStorage* storage = vmStorage();
  if (storage == nullptr) return LocalStorageProxy();
  StorageWord word = storage->storage(id_);
  if (!classReadyFor(word, false) || word == Null || !storage_.init(word, this)) return LocalStorageProxy();
  flags_ |= kStorageValid | kConstStorageValid;
  return LocalStorageProxy(&storage_);
}

LocalStorageProxy Method::constStorage() {
  if ((flags_ & kConstStorageTried) != 0)
    return (flags_ & kConstStorageValid) != 0 ? LocalStorageProxy(storage_.reinit()) : LocalStorageProxy();
  flags_ |= kConstStorageTried;
  flags_ &= ~(kStorageValid | kConstStorageValid);
  VmStorage* storage = vmStorage();
  if (storage == nullptr) return LocalStorageProxy();
  StorageWord word = storage->storage(id_);
  if (!classReadyFor(word, true) || word == Null || !storage_.constInit(word, cache, this))
    return LocalStorageProxy();
  flags_ |= kConstStorageValid | kStorageTried | kStorageValid;
  return LocalStorageProxy(&storage_);
}

LocalStorageProxy Method::existingStorage() {
  if ((flags_ & kStorageValid) != 0 && storage_.holder()) return LocalStorageProxy(storage_.reinit());
  VmStorage* storage = vmStorage();
  if (storage == nullptr) return LocalStorageProxy();
  // A validated word that names a slot is past its class's reset (see
  // classReadyFor); without an owner the slot is only read, never claimed.
  const int32_t word = storage->validatedWord(id_);
  if (word <= 0 || !storage_.constInit(word, cache, nullptr) || !storage_.holder())
    return LocalStorageProxy();
  return LocalStorageProxy(&storage_);
}

Storage* Method::getStorageForPurging(int value, Storage& storage) {
  bool ok = storage.constInit(value, cache, nullptr);
  storage.markedForDeletion(cache);
  if (ok) storage.free();
  return ok ? &storage : nullptr;
}

namespace _ {

bool linkToDeclaringClass(Method& method, Storage& methodStorage) {
  Class& owner = method.declaringClass();
  if (owner == Null) return false;
  LocalStorage head(owner.storage());
  if (head == Null || !head->holder()) return false;
  head->addNext(methodStorage);
  return true;
}

}  // namespace _

}  // namespace Zor
