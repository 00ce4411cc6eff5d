/*
 * Hands out references to native blocks hung on classes and methods, with one creator at a time
 * for each slot. A request goes from the owner's 32-bit word to a slot in an array, and from the
 * slot to a block, whose count it raises, or to a claim that makes the caller the creator. The
 * creator attaches a block and publishes it, or publishes a failure, while other threads poll the
 * slot. init may assign a slot to the word; constInit uses only one already assigned.
 */
#include "jvm/Storage.h"

#include "jvm/Class.h"
#include "jvm/Method.h"
#include "jvm/Unsafe.h"
#include "jvm/hotspot/VmStorage.h"
#include "platform/GrowablePointersArray.h"
#include "platform/LockFreeRWLock.h"

#include <unistd.h>

namespace Zor {

namespace {

// Waiting for another thread's slot assignment or object creation.
constexpr useconds_t kWaitMicros = 3000;

using Slot = Storage::Slot;

// The acquire pairs with the release store in publish: a thread that sees a block's address also
// sees the header and object written before it.
long long loadSlot(Slot* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// expected is a copy, so the value found on failure is lost and callers must load the slot again.
bool casSlot(Slot* slot, long long expected, long long value) {
  return __atomic_compare_exchange_n(slot, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Empty for a new claim: never filled, or left by a creator that failed.
bool claimable(long long v) {
  return v == 0 || v == Storage::kCreationFailed;
}

// Must hold before a slot value is cast to a pointer and its count touched.
bool isBlock(long long v) {
  return v != 0 && v != Storage::kCreating && v != Storage::kCreationFailed &&
         ZizoDude::GrowablePointersArray::validAddress(v);
}

// For a block at 0x1000 the count is at 0x1000, the link at 0x1004 and the object at 0x1008.
int32_t* countOf(Storage::Block block) {
  return reinterpret_cast<int32_t*>(const_cast<unsigned char*>(block));
}
int32_t* nextOf(Storage::Block block) {
  return countOf(block) + 1;
}

}  // namespace

// ------------------------------------------------------------ storage word

int32_t StorageWord::load() const {
  if (address_ != nullptr) return __atomic_load_n(address_, __ATOMIC_ACQUIRE);
  return Unsafe::instance()->getIntVolatile(ctx_, mirror_, offset_);
}

// When several threads try to move a word from 0 to -1, one succeeds and assigns the slot.
bool StorageWord::cas(int32_t expected, int32_t value) const {
  if (address_ != nullptr)
    return __atomic_compare_exchange_n(address_, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return Unsafe::instance()->compareAndSetInt(ctx_, mirror_, offset_, expected, value);
}

void StorageWord::store(int32_t value) const {
  if (address_ != nullptr) {
    __atomic_store_n(address_, value, __ATOMIC_RELEASE);
    return;
  }
  Unsafe::instance()->putIntVolatile(ctx_, mirror_, offset_, value);
}

// ----------------------------------------------------------------- storage

Storage::Storage(void* object)
    : block_(object != nullptr ? static_cast<Block>(object) - kHeaderSize : nullptr) {}

// Only the header is filled in; the caller constructs the object behind it. Null when memory runs
// out.
Storage::Block Storage::allocate(size_t objectSize) {
  auto* block = new (std::nothrow) unsigned char[kHeaderSize + objectSize];
  if (block == nullptr) return nullptr;
  // Count 1 (the creator's reference), next -1.
  *countOf(block) = 1;
  *nextOf(block) = kMethodsNotReset;
  return block;
}

bool Storage::init(const StorageWord& word, Class* owner) {
  return init(word, Class::cache, owner, nullptr, &VmStorage::classCacheAddLock());
}

bool Storage::init(const StorageWord& word, Method* owner) {
  void* method = owner != nullptr ? VmStorage::methodAddress(owner->id()) : nullptr;
  if (method == nullptr) return false;
  return init(word, Method::cache, owner, method, nullptr);
}

// If array.add gives index 4, the word goes 0, -1, 5, and threads waiting on the -1 leave the loop
// with w = 5 and take slot 4. When no slot can be had the word returns to 0, and a waiter then
// tries the assignment itself.
bool Storage::init(const StorageWord& word, ZizoDude::GrowablePointersArray& array, void* owner,
                   void* validation, ZizoDude::LockFreeRWLock* lock) {
  if (word == Null) return false;
  owner_ = owner;
  int32_t w = word.load();
  if (w <= 0) {
    MethodInitRecords* node = nullptr;
    if (validation != nullptr) {
      node = VmStorage::mark(validation);
      // Without a mark other threads would take the -1 for a stale value.
      if (node == nullptr) return false;
    }
    for (;;) {
      if (w < -1) {
        // Only this layer writes words, and never such a value: start over.
        word.cas(w, 0);
      } else if (word.cas(0, -1)) {
        if (lock != nullptr) lock->lockShared();
        int index = -1;
        long long* slot = array.add(&index);
        bool cached =
            slot != nullptr && (validation == nullptr ||
                                VmStorage::cacheIndex(index, validation, static_cast<Method*>(owner)->id()));
        // No word names this slot yet, so it can go straight back to the array.
        if (slot != nullptr && !cached) array.remove(index);
        // The word names the slot before the lock is left: a scan of live
        // slots then never finds a slot that no word names.
        word.store(cached ? index + 1 : 0);
        if (lock != nullptr) lock->unlockShared();
        // The mark must outlast the -1, so it is dropped only after the word has its final value.
        if (node != nullptr) VmStorage::unmark(node);
        if (!cached) return false;
        // Other threads can reach the slot once the word is stored, so this thread may find it
        // claimed or filled already.
        return takeSlot(array, index, true);
      } else {
        while ((w = word.load()) == -1) usleep(kWaitMicros);
        if (w > 0) break;
        continue;
      }
      // Any value is fine here: if it is already positive, the CAS from 0 fails and the wait loop
      // picks it up.
      w = word.load();
    }
    if (node != nullptr) VmStorage::unmark(node);
  }
  return takeSlot(array, w - 1, true);
}

bool Storage::constInit(const StorageWord& word, ZizoDude::GrowablePointersArray& array, void* owner) {
  if (word == Null) return false;
  return constInit(word.load(), array, owner);
}

bool Storage::constInit(int32_t wordValue, ZizoDude::GrowablePointersArray& array, void* owner) {
  owner_ = owner;
  if (wordValue <= 0) return false;
  return takeSlot(array, wordValue - 1, owner != nullptr);
}

// slot_ and index_ stay set even when takeOrClaim fails, so the handle can still release the slot
// or try again through reinit.
bool Storage::takeSlot(ZizoDude::GrowablePointersArray& array, int index, bool claim) {
  Slot* slot = array.get(index);
  if (slot == nullptr) return false;
  slot_ = slot;
  index_ = index;
  block_ = nullptr;
  claimed_ = false;
  return takeOrClaim(claim);
}

// The failed value counts differently by time of arrival: found on the first look it can be
// claimed, seen after a wait it ends the request. A slot back at 0 after a wait was abandoned, and
// the next round may claim it.
bool Storage::takeOrClaim(bool claim) {
  for (;;) {
    long long v = loadSlot(slot_);
    if (isBlock(v)) {
      block_ = reinterpret_cast<Block>(v);
      addRef(block_);
      return true;
    }
    if (claimable(v)) {
      if (!claim) return false;
      if (casSlot(slot_, v, kCreating)) {
        claimed_ = true;
        return true;
      }
      continue;
    }
    // Another handle is creating the object (or the slot was purged).
    if (v != kCreating) return false;
    usleep(kWaitMicros);
    v = loadSlot(slot_);
    // The creator could not build the object: give up rather than wait.
    if (v == kCreationFailed) return false;
  }
}

// After a failed creation there is neither block nor claim, so the slot is looked at afresh and
// may be claimed again.
Storage* Storage::reinit() {
  if (block_ != nullptr) {
    addRef(block_);
    return this;
  }
  if (claimed_) return this;
  if (slot_ == nullptr) return nullptr;
  return takeOrClaim(owner_ != nullptr) ? this : nullptr;
}

void Storage::free() {
  if (claimed_) {
    claimed_ = false;
    // Creation abandoned: the next request claims the slot.
    casSlot(slot_, kCreating, 0);
    return;
  }
  if (block_ != nullptr) free(block_);
}

// A count of zero deletes nothing; the memory stays until purge, and hasRefs tells whether
// references remain.
void Storage::free(Block block) {
  if (block != nullptr) __atomic_sub_fetch(countOf(block), 1, __ATOMIC_ACQ_REL);
}

void Storage::free(Slot* slot) {
  if (slot == nullptr) return;
  long long v = loadSlot(slot);
  if (v == kCreating)
    casSlot(slot, kCreating, 0);
  else if (isBlock(v))
    free(reinterpret_cast<Block>(v));
}

void Storage::addRef(Block block) {
  if (block != nullptr) __atomic_add_fetch(countOf(block), 1, __ATOMIC_ACQ_REL);
}

// Dropping the claim makes a later free() give back the block's initial reference instead of
// clearing the slot.
void Storage::publish() {
  if (!claimed_ || block_ == nullptr) return;
  claimed_ = false;
  __atomic_store_n(slot_, reinterpret_cast<long long>(block_), __ATOMIC_RELEASE);
}

// The CAS leaves the slot alone if it no longer holds the marker. An attached block is only
// forgotten here; deleting it is up to the caller.
void Storage::publishFailure() {
  block_ = nullptr;
  if (!claimed_) return;
  claimed_ = false;
  casSlot(slot_, kCreating, kCreationFailed);
}

bool Storage::hasRefs() const {
  return block_ != nullptr && __atomic_load_n(countOf(block_), __ATOMIC_ACQUIRE) != 0;
}

int32_t Storage::next() const {
  return block_ != nullptr ? __atomic_load_n(nextOf(block_), __ATOMIC_ACQUIRE) : kMethodsNotReset;
}

void Storage::setNext(int32_t value) {
  if (block_ != nullptr) __atomic_store_n(nextOf(block_), value, __ATOMIC_RELEASE);
}

bool Storage::casNext(int32_t expected, int32_t value) {
  if (block_ == nullptr) return false;
  return __atomic_compare_exchange_n(nextOf(block_), &expected, value, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// other's link is set before the CAS makes it the head, so a walk never meets a half-linked block.
// With next at 7 and other in slot 3, other's next becomes 7 and this next becomes 4; if the head
// moved meanwhile, both steps are repeated.
void Storage::addNext(Storage& other) {
  if (block_ == nullptr || other.block_ == nullptr || other.index_ < 0) return;
  for (;;) {
    int32_t n = next();
    other.setNext(n);
    if (casNext(n, other.index_ + 1)) return;
  }
}

// block_ is kept, so purge can still delete the block after its slot is given up.
void Storage::markedForDeletion(ZizoDude::GrowablePointersArray& array) {
  if (index_ >= 0) array.remove(index_);
  slot_ = nullptr;
  claimed_ = false;
}

// Deletes raw bytes without running the object's destructor.
void Storage::purge() {
  delete[] const_cast<unsigned char*>(block_);
  block_ = nullptr;
}

}  // namespace Zor
