#include "platform/LocalStorageMap.h"

#include <new>

namespace ZizoDude {

unsigned int* LocalStorageMap::find(unsigned long long key) {
  SharedLockFreeGuard guard(lock_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

unsigned int* LocalStorageMap::add(unsigned long long key) {
  ExclusiveLockFreeGuard guard(lock_);
  try {
    return &map_.emplace(key, 0u).first->second;
  } catch (const std::bad_alloc&) {
    // Runs inside JVM callbacks: out of memory is an answer, not an unwind.
    return nullptr;
  }
}

bool LocalStorageMap::remove(unsigned long long key) {
  ExclusiveLockFreeGuard guard(lock_);
  return map_.erase(key) != 0;
}

bool LocalStorageMap::remove(unsigned long long key, unsigned int* value) {
  ExclusiveLockFreeGuard guard(lock_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  if (value != nullptr) *value = it->second;
  map_.erase(it);
  return true;
}

void LocalStorageMap::fill(Map& out) {
  ExclusiveLockFreeGuard guard(lock_);
  try {
    out.insert(map_.begin(), map_.end());
  } catch (const std::bad_alloc&) {
    // out keeps the pairs inserted so far.
  }
}

void LocalStorageMap::flushInto(Map& out) {
  ExclusiveLockFreeGuard guard(lock_);
  map_.swap(out);
}

bool LocalStorageMap::isEmpty() {
  SharedLockFreeGuard guard(lock_);
  return map_.empty();
}

int LocalStorageMap::size() {
  SharedLockFreeGuard guard(lock_);
  return static_cast<int>(map_.size());
}

int LocalStorageMap::fillArrayWithKeys(unsigned long long* keys, int max) {
  if (keys == nullptr || max <= 0) return 0;
  SharedLockFreeGuard guard(lock_);
  int written = 0;
  for (auto it = map_.begin(); it != map_.end() && written < max; ++it) keys[written++] = it->first;
  return written;
}

}  // namespace ZizoDude
