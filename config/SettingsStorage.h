#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "config/SettingValueText.h"

struct Setting;

// The values of one value type of the settings registry: SLOTS slots, each
// with a source level below LEVELS. The levels are packed into 32-bit words,
// as many per word as fit (ten 3-bit levels for five levels).
//
// Scalar slots are atomics read with one relaxed load, so readers on the hot
// paths take no lock; text slots are copied under the type's mutex.
template <class T, int LEVELS, int SLOTS>
class SettingsStorage {
 public:
  static constexpr int bitsFor(int largest) { return largest <= 1 ? 1 : 1 + bitsFor(largest / 2); }
  static constexpr int LEVEL_BITS = bitsFor(LEVELS - 1);
  static constexpr int SLOTS_PER_WORD = 32 / LEVEL_BITS;
  static constexpr int LEVEL_WORDS = (SLOTS + SLOTS_PER_WORD - 1) / SLOTS_PER_WORD;
  static constexpr uint32_t LEVEL_MASK = (1u << LEVEL_BITS) - 1;
  static constexpr bool IS_TEXT = std::is_same<T, std::string>::value;
  using Slot = typename std::conditional<IS_TEXT, std::string, std::atomic<T>>::type;

  static constexpr int slots() { return SLOTS; }

  // The slots given out so far, which is also the next id.
  int size() const { return count.load(std::memory_order_acquire); }

  int level(int id) const {
    uint32_t word = levels[id / SLOTS_PER_WORD].load(std::memory_order_acquire);
    return static_cast<int>((word >> (LEVEL_BITS * (id % SLOTS_PER_WORD))) & LEVEL_MASK);
  }

  // The slot's value; the caller passes an id below size().
  T get(int id) const {
    if constexpr (IS_TEXT) {
      std::lock_guard<std::mutex> lock(mutex);
      return values[id];
    } else {
      return values[id].load(std::memory_order_relaxed);
    }
  }

  // Registration: the next slot with the value at level 0, or -1 when every
  // slot is taken. Runs on one thread before any load or look-up.
  int allocate(const T& initial) {
    int id = count.load(std::memory_order_relaxed);
    if (id >= SLOTS) return -1;
    store(id, initial);
    count.store(id + 1, std::memory_order_release);
    return id;
  }

  // Replaces the slot's value when `newLevel` is at least the stored level
  // (so at equal levels the later value wins). False when the value was
  // dropped, and for an id or level outside the storage.
  bool set(int id, const T& value, int newLevel) {
    if (id < 0 || id >= size() || newLevel < 0 || newLevel >= LEVELS) return false;
    // Most refusals leave here without the lock; the test is repeated under it.
    if (level(id) > newLevel) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (level(id) > newLevel) return false;
    std::atomic<uint32_t>& word = levels[id / SLOTS_PER_WORD];
    const int shift = LEVEL_BITS * (id % SLOTS_PER_WORD);
    uint32_t old = word.load(std::memory_order_relaxed);
    uint32_t next;
    do {
      next = (old & ~(LEVEL_MASK << shift)) | (static_cast<uint32_t>(newLevel) << shift);
    } while (!word.compare_exchange_weak(old, next, std::memory_order_acq_rel));
    storeLocked(id, value);
    return true;
  }

  // Back to the state at process start: no slots, zero values, level 0.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    for (int id = 0; id < SLOTS; ++id) storeLocked(id, T());
    for (auto& word : levels) word.store(0);
    count.store(0);
  }

 private:
  void store(int id, const T& value) {
    if constexpr (IS_TEXT) {
      std::lock_guard<std::mutex> lock(mutex);
      values[id] = value;
    } else {
      values[id].store(value, std::memory_order_relaxed);
    }
  }
  void storeLocked(int id, const T& value) {
    if constexpr (IS_TEXT) {
      values[id] = value;
    } else {
      values[id].store(value, std::memory_order_relaxed);
    }
  }

  Slot values[SLOTS]{};
  std::atomic<uint32_t> levels[LEVEL_WORDS]{};
  std::atomic<int32_t> count{0};
  mutable std::mutex mutex;
};

// The process-wide face of one value type: its storage, which key sets which
// slot, and the names of the slots. Each member exists once per type.
//
// The members are made on first use and never destroyed: the agent's threads
// are not joined when the JVM exits and may still read a setting while the
// library's static destructors run.
template <class T>
class SettingsStorageProxy {
 public:
  using Storage = SettingsStorage<T, 5, 64>;

  static Storage& _storage() { return state().storage; }
  static std::map<std::string, int>& _propertyToId() { return state().propertyToId; }
  static std::map<int, std::string>& _idToSettingName() { return state().idToSettingName; }

  static T fromStr(const std::string& text) {
    T value{};
    SettingValueText::fromStr(text, value);
    return value;
  }
  // The text of the slot's stored value.
  static std::string toStr(int id) { return SettingValueText::toStr(_storage().get(id)); }

  // The name of the slot, or the empty text.
  static const std::string& settingName(int id) {
    static const std::string none;
    const auto& names = _idToSettingName();
    auto found = names.find(id);
    return found == names.end() ? none : found->second;
  }

  // The per-type half of registration: a slot holding the default, named,
  // and reachable from each key. -1 when the type is full.
  static int add(const std::string& name, const std::vector<std::string>& keys,
                 const std::string& defaultValue) {
    int id = _storage().allocate(fromStr(defaultValue));
    if (id < 0) return -1;
    _idToSettingName()[id] = name;
    for (const auto& key : keys) _propertyToId()[key] = id;
    return id;
  }

  static bool hasProperty(const std::string& key) { return _propertyToId().count(key) != 0; }

  // The setting whose validation governs the slot, or null: every read of
  // the slot asks it, so it is found by id without a name look-up. Set at
  // registration, on the registering thread, before any read.
  static Setting* validatedSetting(int id) {
    return id >= 0 && id < Storage::slots() ? state().validated[id] : nullptr;
  }
  static void setValidatedSetting(int id, Setting* setting) {
    if (id >= 0 && id < Storage::slots()) state().validated[id] = setting;
  }

  static void clear() {
    _propertyToId().clear();
    _idToSettingName().clear();
    _storage().clear();
    for (Setting*& setting : state().validated) setting = nullptr;
  }

 private:
  struct State {
    Storage storage;
    std::map<std::string, int> propertyToId;
    std::map<int, std::string> idToSettingName;
    Setting* validated[Storage::slots()] = {};
  };
  static State& state() {
    static State* kept = new State();
    return *kept;
  }
};
