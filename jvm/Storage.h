#pragma once

// Native storage hung on classes and methods. Each class or method that has
// storage owns one signed 32-bit storage word: 0 none yet, -1 a thread is
// assigning a slot, n > 0 slot n-1 of the kind's slot array. A slot holds 0,
// the creation marker, the creation-failed value, or the address of a
// reference-counted block: 4 bytes count, 4 bytes next link, then the object.
//
// Storage is a handle that finds, claims and releases blocks; it remembers
// where the block is but holds no reference itself: every reference (or
// creation claim) it hands out is owned by one LocalStorage or TypedStorage.

#include "jvm/Handles.h"

#include <cstdint>
#include <new>
#include <utility>

namespace ZizoDude {
class GrowablePointersArray;
class LockFreeRWLock;
}  // namespace ZizoDude

namespace Zor {

class Class;
class Method;

// One storage word: a word in native memory (method words, tests) or the
// int field of a class mirror. A mirror lives in the Java heap, which a
// moving collector may rearrange while this thread runs native code, so the
// mirror's word is only ever read and written through the JVM's own Unsafe
// natives with the mirror's JNI reference.
class StorageWord {
 public:
  StorageWord() = default;
  explicit StorageWord(int32_t* address) : address_(address) {}
  StorageWord(Context* ctx, jobject mirror, long long offset) : ctx_(ctx), mirror_(mirror), offset_(offset) {}

  bool operator==(const _::BaseNull&) const { return address_ == nullptr && mirror_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return !(*this == Null); }

  int32_t load() const;
  bool cas(int32_t expected, int32_t value) const;
  void store(int32_t value) const;
  int32_t* address() const { return address_; }

 private:
  int32_t* address_ = nullptr;
  Context* ctx_ = nullptr;
  jobject mirror_ = nullptr;
  long long offset_ = -1;
};

class Storage {
 public:
  using Block = unsigned char volatile*;
  using Slot = long long volatile;

  // Slot values other than a block address. Bit 63 never belongs to a user
  // space address, and bits 62-61 stay clear of the array's free-list links.
  static constexpr long long kCreating = static_cast<long long>(0x8000000000000000ull);
  // Published by a creator that could not build the object: its waiters
  // stop waiting and fail; a later request may claim the slot again.
  static constexpr long long kCreationFailed = static_cast<long long>(0x8000000000000001ull);
  static constexpr int kHeaderSize = 8;
  // Next-link values of a class block.
  static constexpr int kMethodsNotReset = -1;
  static constexpr int kMethodsResetting = -2;
  static constexpr int kMethodsReset = -3;

  Storage() = default;
  // A view of the block around an object; takes no reference.
  explicit Storage(void* object);

  // Class storage: the class slot array, slot assignment under the add lock.
  bool init(const StorageWord& word, Class* owner);
  // Method storage: the method slot array, with the method's validation entry.
  bool init(const StorageWord& word, Method* owner);
  // Finds or assigns the word's slot, then takes its block (one reference for
  // the caller) or claims the empty slot for creation. validation is the
  // HotSpot method that owns the word (null for classes).
  bool init(const StorageWord& word, ZizoDude::GrowablePointersArray& array, void* owner, void* validation,
            ZizoDude::LockFreeRWLock* lock);
  // Never assigns a slot. True for a block (one reference taken), or for a
  // claim when an owner is given; without an owner an empty slot is only
  // remembered (for purging).
  bool constInit(const StorageWord& word, ZizoDude::GrowablePointersArray& array, void* owner);
  bool constInit(int32_t wordValue, ZizoDude::GrowablePointersArray& array, void* owner);
  // One more reference (or a new claim) for a handle that found storage
  // before; null when it holds nothing.
  Storage* reinit();
  bool updateUsage() { return reinit() != nullptr && block_ != nullptr; }
  // Gives back what one init or reinit handed out: the claim (the slot goes
  // back to empty when it still holds the marker) or one reference.
  void free();

  static void free(Block block);
  // Releases a slot: clears the creation marker, else drops one reference.
  static void free(Slot* slot);
  static void addRef(Block block);

  // The creator's steps: attach the new block to the handle (not yet
  // visible to others), then publish it in the slot (its count of 1 belongs
  // to the caller), or publish the failure value instead.
  void attach(Block block) { block_ = block; }
  void publish();
  void publishFailure();

  bool creator() const { return claimed_; }
  bool holder() const { return block_ != nullptr; }
  void* object() const {
    return block_ != nullptr ? const_cast<unsigned char*>(block_ + kHeaderSize) : nullptr;
  }
  Block block() const { return block_; }
  int index() const { return index_; }
  void* owner() const { return owner_; }
  bool hasRefs() const;
  int32_t next() const;
  void setNext(int32_t value);
  bool casNext(int32_t expected, int32_t value);
  // Links other's block in front of this block's chain (other's next gets
  // this block's next; this block's next becomes other's word value).
  void addNext(Storage& other);
  // Returns the handle's slot to the array's free list.
  void markedForDeletion(ZizoDude::GrowablePointersArray& array);
  // Deletes the block.
  void purge();

  static Block allocate(size_t objectSize);

 private:
  // Steps 3-4 of init: take the slot's block or claim it.
  bool takeSlot(ZizoDude::GrowablePointersArray& array, int index, bool claim);
  bool takeOrClaim(bool claim);

  Slot* slot_ = nullptr;
  Block block_ = nullptr;
  int32_t index_ = -1;
  void* owner_ = nullptr;
  bool claimed_ = false;
};

// Carries one reference (or claim) out of a class or method handle; the
// destructor gives it back unless a TypedStorage took it.
class LocalStorageProxy {
 public:
  LocalStorageProxy() = default;
  explicit LocalStorageProxy(Storage* storage) : storage_(storage) {}
  LocalStorageProxy(LocalStorageProxy&& other) noexcept : storage_(other.storage_) {
    other.storage_ = nullptr;
  }
  LocalStorageProxy(const LocalStorageProxy&) = delete;
  LocalStorageProxy& operator=(const LocalStorageProxy&) = delete;
  ~LocalStorageProxy() {
    if (storage_ != nullptr) storage_->free();
  }
  bool operator==(const _::BaseNull&) const { return storage_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return storage_ != nullptr; }
  Storage* operator->() const { return storage_; }
  Storage* get() const { return storage_; }
  Storage* take() {
    Storage* s = storage_;
    storage_ = nullptr;
    return s;
  }

 private:
  Storage* storage_ = nullptr;
};

// The same reference held for one scope by the layer itself.
using LocalStorage = LocalStorageProxy;

namespace _ {
// Links a new method block into its declaring class's chain; false when
// the class has no block to link to.
bool linkToDeclaringClass(Method& method, Storage& methodStorage);
// Gives the owner's type to the creation step.
inline bool linkToHead(Class&, Storage&) {
  return true;
}
inline bool linkToHead(Method& method, Storage& storage) {
  return linkToDeclaringClass(method, storage);
}
}  // namespace _

// The typed view of a block's object, built from the owner when the handle
// it comes from is the creator. Holds one reference to the block.
template <class T, class Owner, bool linkToHead>
class TypedStorage {
  static_assert(alignof(T) <= Storage::kHeaderSize, "objects start 8 bytes into their block");

 public:
  class Shared {
   public:
    Shared() = default;
    explicit Shared(T* object) : object_(object) {
      if (object_ != nullptr) Storage::addRef(Storage(object_).block());
    }
    Shared(const Shared& other) : Shared(other.object_) {}
    Shared& operator=(const Shared& other) {
      if (this != &other) {
        Shared copy(other);
        std::swap(object_, copy.object_);
      }
      return *this;
    }
    ~Shared() {
      if (object_ != nullptr) Storage::free(Storage(object_).block());
    }
    bool operator<(const Shared& other) const { return object_ < other.object_; }
    T* get() const { return object_; }

   private:
    T* object_ = nullptr;
  };

  explicit TypedStorage(LocalStorageProxy proxy) {
    Storage* s = proxy.take();
    if (s == nullptr) return;
    if (s->creator()) {
      create(*s);
    } else if (s->holder()) {
      object_ = static_cast<T*>(s->object());
    }
  }
  explicit TypedStorage(const Shared& shared) : object_(shared.get()) {
    if (object_ != nullptr) Storage::addRef(Storage(object_).block());
  }
  TypedStorage(const TypedStorage&) = delete;
  TypedStorage& operator=(const TypedStorage&) = delete;
  ~TypedStorage() {
    if (object_ != nullptr) Storage::free(Storage(object_).block());
  }

  Shared shared() const { return Shared(object_); }
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  bool operator==(const _::BaseNull&) const { return object_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return object_ != nullptr; }
  static Storage fromStorageType(T* object) { return Storage(object); }

 private:
  void create(Storage& s) {
    auto* owner = static_cast<Owner*>(s.owner());
    Storage::Block block = owner != nullptr ? Storage::allocate(sizeof(T)) : nullptr;
    if (block == nullptr) {
      s.publishFailure();
      return;
    }
    T* object = nullptr;
    try {
      object = new (const_cast<unsigned char*>(block + Storage::kHeaderSize)) T(*owner);
    } catch (...) {
      object = nullptr;
    }
    if (object == nullptr) {
      delete[] const_cast<unsigned char*>(block);
      s.publishFailure();
      return;
    }
    s.attach(block);
    // A method block that cannot join its class's chain would never be
    // purged with the class, so it is not published at all.
    if (linkToHead && !_::linkToHead(*owner, s)) {
      object->~T();
      s.publishFailure();
      delete[] const_cast<unsigned char*>(block);
      return;
    }
    s.publish();
    object_ = object;
  }

  T* object_ = nullptr;
};

}  // namespace Zor
