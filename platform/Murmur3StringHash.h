#pragma once

#include "platform/StringHash.h"

// MurmurHash3 over a string's bytes with a fixed seed: x86_32 for 32 bits,
// the first word (h1) of x64_128 for 64 bits.
class Murmur3StringHash : public StringHash {
 public:
  explicit Murmur3StringHash(int seed) : seed_(seed) {}

  uint32_t hash32(const std::string& text) const override;
  long long hash64(const std::string& text) const override;
  // Both 64-bit halves of the 128-bit hash, written to out[0] and out[1].
  void hash64(const std::string& text, long long* out) const;

 private:
  int seed_;
};
