#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/StringHash.h"

// The seed of the application's universal hasher. The Java side and the
// collector see its hashes, so it never changes.
constexpr int UNIVERSAL_HASH_SEED = 0x2F0A5C37;

// The string hashing facade over an exchangeable implementation.
class StringHasher {
 public:
  // Takes ownership of impl.
  explicit StringHasher(StringHash* impl) : impl_(impl) {}
  StringHasher(const StringHasher&) = delete;
  StringHasher& operator=(const StringHasher&) = delete;

  // Takes ownership of impl. Only while no other thread hashes: the
  // application reseeds its hasher right after its settings load, before
  // any agent thread exists.
  void replace(StringHash* impl) { impl_.reset(impl); }

  uint32_t hash32(const std::string& text) const { return impl_->hash32(text); }
  long long hash64(const std::string& text) const { return impl_->hash64(text); }
  // The symbol form ("U" + 11 Base64 symbols, escaped) of the 64-bit hash.
  std::string toSymbol(const std::string& text) const;
  std::string toSymbol(long long value) const;

 private:
  std::unique_ptr<StringHash> impl_;
};
