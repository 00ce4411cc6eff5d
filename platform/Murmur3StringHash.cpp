#include "platform/Murmur3StringHash.h"

#include <climits>
#include <cstring>

#include "platform/MurmurHash3.h"

namespace {

// The published functions take the length as an int; longer texts are hashed
// over their first INT_MAX bytes rather than with a wrapped length.
int hashedLength(const std::string& text) {
  return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace

uint32_t Murmur3StringHash::hash32(const std::string& text) const {
  uint32_t out = 0;
  MurmurHash3_x86_32(text.data(), hashedLength(text), static_cast<unsigned int>(seed_), &out);
  return out;
}

long long Murmur3StringHash::hash64(const std::string& text) const {
  long long out[2];
  hash64(text, out);
  return out[0];
}

void Murmur3StringHash::hash64(const std::string& text, long long* out) const {
  uint64_t words[2];
  MurmurHash3_x64_128(text.data(), hashedLength(text), static_cast<unsigned int>(seed_), words);
  std::memcpy(out, words, sizeof(words));
}
