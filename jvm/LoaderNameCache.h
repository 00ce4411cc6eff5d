#pragma once

// Answers the class-load path found once per (class loader, name) and can
// reuse: what a loader resolved a superclass name to, or that a package's
// module was already opened. Loader ids come from the agent (LoaderIdentifier):
// each loader gets its own for the life of the process and an id is never
// given to another loader, so an entry stays true while its loader lives
// and is only dead weight after. Id -1 means no id is known (the agent's
// side not ready): such loaders cannot be told apart and are never cached.
// Entries stop being added at the capacity, which keeps the memory bounded
// in processes that create loaders without end; lookups then fall back to
// asking the JVM. Thread-safe: class loads run on any thread.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Zor {

class LoaderNameCache {
 public:
  static constexpr int kNoLoaderId = -1;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit LoaderNameCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The value kept for (loaderId, name) into *value; false when none is.
  bool find(int loaderId, std::string_view name, int* value) const;
  // Keeps value for (loaderId, name), replacing an earlier one; false, and
  // nothing kept, for kNoLoaderId or when the cache is full.
  bool put(int loaderId, std::string_view name, int value);
  size_t size() const;

 private:
  static std::string key(int loaderId, std::string_view name);

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, int> entries_;
  size_t capacity_;
};

}  // namespace Zor
