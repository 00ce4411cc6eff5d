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
// Bounded: kSlots slots, one key each, chosen by the key's hash; a new key
// takes its slot from the one there (a key lost so costs one call more).
//
// Many application threads throw at once, so each slot is a sequence lock
// whose readers write nothing (a hit moves no cache line between cores). A
// writer takes the slot with one compare-exchange, tried once and never
// waited for: a busy slot means the key is not remembered this time. A
// reader takes a key and generation only when the sequence was even, not 0
// (never written) and the same before and after it read both, so it never
// pairs one writer's key with another's generation.
class FixedHashKeys {
 public:
  static constexpr size_t kSlots = 2048;

  FixedHashKeys();
  ~FixedHashKeys();
  FixedHashKeys(const FixedHashKeys&) = delete;
  FixedHashKeys& operator=(const FixedHashKeys&) = delete;

  // True when the key was handed over while the generation was exactly this.
  bool contains(long long key, long long generation) const;
  // The key was handed over, and the call returned, with the generation read
  // before it.
  void remember(long long key, long long generation);

 private:
  struct Slot {
    std::atomic<uint64_t> sequence{0};
    std::atomic<long long> key{0};
    std::atomic<long long> generation{0};
  };
  Slot& slotOf(long long key) const;

  std::unique_ptr<Slot[]> slots_;
};
