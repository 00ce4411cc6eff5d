/*
 * Serves lookups from one hash map keyed by a string built from loader id and name, with readers
 * sharing the lock and writers holding it alone. Both find and put turn kNoLoaderId away first and
 * build the key before locking, so that work never holds up other threads.
 */
#include "jvm/LoaderNameCache.h"

#include <cstring>
#include <mutex>

namespace Zor {

std::string LoaderNameCache::key(int loaderId, std::string_view name) {
  // The id's bytes, then the name: names cannot hold a NUL, but the fixed
  // width alone keeps (1, "2x") and (12, "x") apart.
  std::string text(sizeof loaderId + name.size(), '\0');
  std::memcpy(text.data(), &loaderId, sizeof loaderId);
  std::memcpy(text.data() + sizeof loaderId, name.data(), name.size());
  return text;
}

bool LoaderNameCache::find(int loaderId, std::string_view name, int* value) const {
  if (loaderId == kNoLoaderId) return false;
  const std::string k = key(loaderId, name);
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto found = entries_.find(k);
  if (found == entries_.end()) return false;
  *value = found->second;
  return true;
}

bool LoaderNameCache::put(int loaderId, std::string_view name, int value) {
  if (loaderId == kNoLoaderId) return false;
  std::string k = key(loaderId, name);
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto found = entries_.find(k);
  if (found != entries_.end()) {
    found->second = value;
    return true;
  }
  // Tested only after the lookup, so a full cache still updates keys it holds: at capacity 2 with
  // two entries, a third key is refused.
  if (entries_.size() >= capacity_) return false;
  entries_.emplace(std::move(k), value);
  return true;
}

size_t LoaderNameCache::size() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return entries_.size();
}

}  // namespace Zor
