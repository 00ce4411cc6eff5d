#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

// A slot holding one immutable, versioned, reference-counted value that many
// threads read without a mutex while one thread at a time replaces it. A
// published record may be invalid: a version that carries no value.
//
// Readers get a Scoped handle, which keeps the record it was given alive after
// newer versions are published. lock(v) either returns a record of version v
// or newer, or makes the calling thread the writer, which must then publish
// with unlock(value) or unlock() (every other lock() caller waits until it
// does). Updates are rare, so waiting is done by 3 ms sleeps.
template <class T>
class SharedInvalidPtr {
 public:
  // One published value: a reference count, the version word (bit 0: invalid,
  // bits 1-31: version) and, for a valid record, the value right behind them.
  // An invalid record is a bare 8-byte header.
  class PtrInfo {
   public:
    static PtrInfo* create(const T& value, int version) {
      void* block = ::operator new(valueOffset() + sizeof(T));
      try {
        return new (block) PtrInfo(value, version);
      } catch (...) {
        ::operator delete(block);
        throw;
      }
    }
    // Version -1 sets every version bit: the record satisfies any version.
    static PtrInfo* create(const T& value) { return create(value, -1); }
    static PtrInfo* createInvalid(int version) {
      return new (::operator new(valueOffset())) PtrInfo(version);
    }

    PtrInfo(const PtrInfo&) = delete;
    PtrInfo& operator=(const PtrInfo&) { return *this; }

    void addRef() { refCount.fetch_add(1); }
    // Drops one reference; the last one destroys the value and frees the block.
    void release() {
      if (refCount.fetch_sub(1) == 1) {
        this->~PtrInfo();
        ::operator delete(this);
      }
    }

    bool isInvalid() const { return (versionWord & 1u) != 0; }
    uint32_t version() const { return versionWord >> 1; }
    T* value() {
      if (isInvalid()) return nullptr;
      return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(this) + valueOffset()));
    }

    std::atomic<int32_t> refCount{1};
    const uint32_t versionWord;

   private:
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned values are not supported");
    static constexpr std::size_t valueOffset() {
      return (sizeof(PtrInfo) + alignof(T) - 1) / alignof(T) * alignof(T);
    }

    // Only on blocks allocated by create / createInvalid.
    PtrInfo(const T& value, int version) : versionWord(static_cast<uint32_t>(version) << 1) {
      new (reinterpret_cast<char*>(this) + valueOffset()) T(value);
    }
    explicit PtrInfo(int version) : versionWord((static_cast<uint32_t>(version) << 1) | 1u) {}
    ~PtrInfo() {
      if (!isInvalid()) value()->~T();
    }
  };

  // A counted reference to one record, or null.
  class Scoped {
   public:
    constexpr Scoped() noexcept = default;
    // Adopts a reference the caller already took; null and the claim marker give null.
    explicit Scoped(PtrInfo* adopted) noexcept : record(isRecord(adopted) ? adopted : nullptr) {}
    // A stand-alone valid record holding a copy of *value, tied to no slot.
    explicit Scoped(const T* value) : record(value != nullptr ? PtrInfo::create(*value) : nullptr) {}
    Scoped(const Scoped& other) noexcept : record(other.record) {
      if (record != nullptr) record->addRef();
    }
    Scoped(Scoped&& other) noexcept : record(std::exchange(other.record, nullptr)) {}
    ~Scoped() {
      if (record != nullptr) record->release();
    }

    Scoped& operator=(const Scoped& other) noexcept {
      if (other.record != nullptr) other.record->addRef();  // first: self-assignment stays safe
      reset(other.record);
      return *this;
    }
    Scoped& operator=(Scoped&& other) noexcept {
      if (this != &other) reset(std::exchange(other.record, nullptr));
      return *this;
    }
    Scoped& operator=(const T* value) {
      reset(value != nullptr ? PtrInfo::create(*value) : nullptr);
      return *this;
    }

    bool isNull() const { return record == nullptr; }
    bool valid() const { return record != nullptr && !record->isInvalid(); }
    // The value; null for a null handle or an invalid record.
    T* operator->() { return toT(record); }
    const T* operator->() const { return toT(record); }

    static T* toT(PtrInfo* info) { return info != nullptr ? info->value() : nullptr; }
    PtrInfo* toPtrInfo() const { return record; }

    // The null handle that operations give back when they have no record.
    static const Scoped Invalid;

   private:
    void reset(PtrInfo* next) {
      PtrInfo* old = record;
      record = next;
      if (old != nullptr) old->release();
    }

    PtrInfo* record = nullptr;
  };

  SharedInvalidPtr() = default;
  ~SharedInvalidPtr() {
    PtrInfo* current = info.load();
    if (isRecord(current)) current->release();
  }
  SharedInvalidPtr(const SharedInvalidPtr&) = delete;
  // Slots are not copied: assignment leaves the target as it was.
  SharedInvalidPtr& operator=(const SharedInvalidPtr&) { return *this; }

  // A record of version `version` or newer (possibly invalid), or null when the
  // calling thread has become the writer and must publish.
  Scoped lock(int version) {
    const uint32_t wanted = static_cast<uint32_t>(version) & kCountMask;
    for (;;) {
      PtrInfo* current = info.load();
      if (current == nullptr) {
        if (info.compare_exchange_strong(current, claimed())) {
          becomeWriter(version);
          return Scoped();
        }
        continue;
      }
      if (current != claimed()) break;
      while (info.load() == claimed()) usleep(kSleepUs);
    }
    lockPointer();
    for (;;) {
      PtrInfo* current = info.load();
      if (current->version() >= wanted) {
        current->addRef();
        unlockPointer();
        return Scoped(current);
      }
      const int32_t before = readers.fetch_or(kWriteFlag);
      if (before >= 0) {
        unlockPointer();
        becomeWriter(version);
        return Scoped();
      }
      // Another writer is publishing; its record may be new enough.
      waitForPointerValidity();
    }
  }

  // Publishes a copy of `value` under the version the writer asked for. Does
  // nothing unless the calling thread is the writer.
  void unlock(const T& value) {
    if (!isWriter()) return;
    PtrInfo* record = nullptr;
    try {
      record = PtrInfo::create(value, pendingVersion.load());
    } catch (...) {
      // Waiters must not wait forever for a value that cannot be copied.
      unlock();
      throw;
    }
    innerUnlock(record);
  }

  // Publishes an invalid record: there is no value for the writer's version.
  void unlock() {
    if (!isWriter()) return;
    innerUnlock(PtrInfo::createInvalid(pendingVersion.load()));
  }

  // Publishes `record`, taking over its reference. When the calling thread is
  // not the writer the record is released and nothing is published.
  void innerUnlock(PtrInfo* record) {
    if (!isWriter()) {
      if (record != nullptr) record->release();
      return;
    }
    pendingVersion.store(-1);
    writer.store(std::thread::id());
    for (int checks = 1; (readers.load() & kCountMask) != 0; ++checks) {
      if (checks % 100 == 0) usleep(kSleepUs);
    }
    PtrInfo* old = info.exchange(record);
    if (isRecord(old)) old->release();
    readers.fetch_and(kCountMask);
  }

  // The current record, or null when nothing is published yet (also while
  // the first value is being computed).
  Scoped obj() const {
    if (!isRecord(info.load())) return Scoped::Invalid;
    lockPointer();
    PtrInfo* current = info.load();
    current->addRef();
    unlockPointer();
    return Scoped(current);
  }

  // Enters a read section, waiting while a writer publishes; returns the reader
  // count after the entry.
  int lockPointer() const {
    for (;;) {
      const int32_t now = readers.fetch_add(1) + 1;
      if (now >= 0) return now;
      readers.fetch_sub(1);
      waitWhileWriting();
    }
  }
  void unlockPointer() const { readers.fetch_sub(1); }
  // Leaves the read section, waits until no writer publishes and enters again.
  int waitForPointerValidity() const {
    unlockPointer();
    waitWhileWriting();
    return lockPointer();
  }

 private:
  static constexpr int32_t kWriteFlag = INT32_MIN;
  static constexpr uint32_t kCountMask = 0x7FFFFFFFu;
  static constexpr useconds_t kSleepUs = 3000;

  // The marker for "the first value is being computed".
  static PtrInfo* claimed() { return reinterpret_cast<PtrInfo*>(~static_cast<uintptr_t>(0)); }
  static bool isRecord(PtrInfo* p) { return p != nullptr && p != claimed(); }

  void waitWhileWriting() const {
    while (readers.load() < 0) usleep(kSleepUs);
  }
  void becomeWriter(int version) {
    pendingVersion.store(version);
    writer.store(std::this_thread::get_id());
  }
  bool isWriter() const { return writer.load() == std::this_thread::get_id(); }

  mutable std::atomic<int32_t> readers{0};
  std::atomic<int32_t> pendingVersion{-1};
  std::atomic<PtrInfo*> info{nullptr};
  // The thread holding the write lock. Only that thread's unlock publishes: an
  // unlock from a thread that merely read the value must not publish its own
  // data under another writer's version.
  std::atomic<std::thread::id> writer{};
};

template <class T>
const typename SharedInvalidPtr<T>::Scoped SharedInvalidPtr<T>::Scoped::Invalid{};
