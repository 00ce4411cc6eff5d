#pragma once

// The checksums of stored class bytes, kept per class: a hit whose request
// key needs its class's checksum hashed the class's whole bytes (and read
// them back from the class store, from disk once flushed) on every throw,
// although a class's stored bytes never change. Keyed as the class store
// keys them, by (loader index, class-name hash): the store keeps the first
// bytes stored under a key and drops them only when the class unloads,
// which needs its loader to go, and loader indexes are never handed to
// another loader. Loader index -1 (not known yet) is never cached.
// Entries stop being added at the capacity, so the memory stays bounded
// in processes that load classes without end. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

class ClassChecksumCache {
 public:
  static constexpr int kNoLoaderIndex = -1;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit ClassChecksumCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The checksum kept for the class into *checksum; false when none is.
  bool find(int loaderIndex, uint64_t nameHash, std::string* checksum) const;
  // Keeps the checksum of the class; false, and nothing kept, for an empty
  // checksum, kNoLoaderIndex or when the cache is full.
  bool put(int loaderIndex, uint64_t nameHash, const std::string& checksum);
  size_t size() const;
  void clear();

 private:
  mutable std::shared_mutex lock_;
  std::map<std::pair<int, uint64_t>, std::string> entries_;
  size_t capacity_;
};
