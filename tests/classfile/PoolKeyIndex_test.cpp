#include "classfile/PoolKeyIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace RUD;

namespace {

// Keys 1..n with the hashes a case gives them; a key's slot is its number.
struct HashedKeys {
  const char* what;
  size_t n;
  uint32_t (*hashOf)(uint32_t key);
};

uint32_t keyIndexMix(uint32_t k) {
  uint64_t x = k * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x ^ (x >> 32));
}

}  // namespace

// The index keeps a slot with only part of its key's hash: keys whose
// hashes agree in that part, in the rest, or wholly are still told apart by
// the keys themselves; a table grown far past 2^16 places (its upper half
// reached by probing on) finds every key; a key placed again answers its
// first slot; a key never placed is not found, even when its hash shares
// the part kept.
TEST(PoolKeyIndex, KeysAreFoundByTheirOwnSlotWhateverTheirHashesShare) {
  const HashedKeys cases[] = {
      {"hashes equal in their low half", 3000, [](uint32_t k) { return k << 16 | 0x1234u; }},
      {"hashes equal in their high half", 3000, [](uint32_t k) { return 0xABCD0000u | k; }},
      {"one hash for all", 600, [](uint32_t) { return 7u; }},
      {"low halves a few apart", 3000, [](uint32_t k) { return (k % 5) | (k << 20); }},
      {"mixed, a table of 2^17 places", 40000, [](uint32_t k) { return keyIndexMix(k); }},
  };
  for (const HashedKeys& c : cases) {
    SCOPED_TRACE(c.what);
    // slot -> key; slot 0 holds nothing.
    std::vector<uint32_t> keyAt(c.n + 1, 0);
    PoolKeyIndex<> index;
    auto holds = [&keyAt](uint32_t key) { return [&keyAt, key](u2 slot) { return keyAt[slot] == key; }; };
    for (uint32_t k = 1; k <= c.n; ++k) {
      keyAt[k] = k;
      ASSERT_EQ(index.findOrPlace(c.hashOf(k), static_cast<u2>(k), holds(k)), -1) << k;
    }
    // Placing a key again (at another slot) answers its first slot.
    const u2 again = 65535;
    for (uint32_t k = 1; k <= c.n; ++k) {
      ASSERT_EQ(index.findOrPlace(c.hashOf(k), again, holds(k)), static_cast<int>(k)) << k;
      ASSERT_EQ(index.findHashed(c.hashOf(k), holds(k)), static_cast<int>(k)) << k;
    }
    EXPECT_EQ(index.size(), c.n);
    const uint32_t absent = static_cast<uint32_t>(c.n + 1);
    EXPECT_EQ(index.findHashed(c.hashOf(absent), holds(absent)), -1);
  }
}
