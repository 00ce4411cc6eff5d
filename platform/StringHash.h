#pragma once

#include <cstdint>
#include <string>

// An exchangeable string hash behind StringHasher.
class StringHash {
 public:
  virtual ~StringHash() = default;
  virtual uint32_t hash32(const std::string& text) const = 0;
  virtual long long hash64(const std::string& text) const = 0;
};
