#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The hash keys the agent handed to the Java side's TKM.fHTK, each with the
// generation of the Java table of hash keys (TKM.hkG) read before the call.
// fHTK marks the key handled in that table, and the key stays so until the
// generation moves: a key found here with the current generation needs no
// call. The call, with the thread handle, error checks and recursion mark
// around it, was about 1,900 of the 2,100 instructions the tiny-key step
// cost a throw whose report the agent remembers.
//
// Bounded: kSets sets of kWays keys, a set chosen by the key's hash and held
// in one cache line. A new key takes a free way of its set, else one whose
// generation is not the one it brings (such a key would be called again
// anyway), else the way its own hash picks; a key lost so costs one call
// more.
// With one key a slot, an exception program's 500 keys in 2,048 slots put
// about a fifth of its keys in a slot shared with another, the pair pushing
// each other out on every throw: a quarter of remembered throws still
// called Java.
//
// Many application threads throw at once, so each set is a sequence lock
// whose readers write nothing (a hit moves no cache line between cores). A
// writer takes the set with one compare-exchange, tried once and never
// waited for: a busy set means the key is not remembered this time. A
// reader takes a key and generation only when the sequence was even and the
// same before and after it read them, so it never pairs one writer's key
// with another's generation; a way never written matches nothing, key 0
// included.
class FixedHashKeys {
 public:
  static constexpr size_t kSets = 1024;
  static constexpr size_t kWays = 3;

  FixedHashKeys();
  ~FixedHashKeys();
  FixedHashKeys(const FixedHashKeys&) = delete;
  FixedHashKeys& operator=(const FixedHashKeys&) = delete;

  // True when the key was handed over while the generation was exactly this.
  bool contains(long long key, long long generation) const;
  // The key was handed over, and the call returned, with the generation read
  // before it.
  void remember(long long key, long long generation);

  // The set a key belongs to (tests find keys that share one with it).
  static size_t setOf(long long key);

 private:
  struct Way {
    std::atomic<long long> key{0};
    std::atomic<long long> generation{0};
  };
  struct alignas(64) Set {
    std::atomic<uint64_t> sequence{0};
    // Bit i: way i holds a key.
    std::atomic<uint32_t> filled{0};
    Way ways[kWays];
  };
  static_assert(sizeof(Set) == 64, "a set is one cache line");

  std::unique_ptr<Set[]> sets_;
};
