#include "config/roz/FixedHashKeys.h"

namespace {

static_assert((FixedHashKeys::kSets & (FixedHashKeys::kSets - 1)) == 0, "the set count is a power of two");

}  // namespace

// The Java side's hash keys sit in their table's buckets by their low bits;
// a multiplicative hash spreads keys that share them over the sets.
size_t FixedHashKeys::setOf(long long key) {
  const uint64_t mixed = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(mixed >> 32) & (kSets - 1);
}

FixedHashKeys::FixedHashKeys() : sets_(new Set[kSets]) {}

FixedHashKeys::~FixedHashKeys() = default;

bool FixedHashKeys::contains(long long key, long long generation) const {
  const Set& set = sets_[setOf(key)];
  const uint64_t before = set.sequence.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  const uint32_t filled = set.filled.load(std::memory_order_relaxed);
  bool found = false;
  for (size_t way = 0; way < kWays; ++way) {
    if ((filled & (1u << way)) == 0) continue;
    found |= set.ways[way].key.load(std::memory_order_relaxed) == key &&
             set.ways[way].generation.load(std::memory_order_relaxed) == generation;
  }
  // The reads above may not move below the sequence's second read.
  std::atomic_thread_fence(std::memory_order_acquire);
  return found && set.sequence.load(std::memory_order_relaxed) == before;
}

void FixedHashKeys::remember(long long key, long long generation) {
  Set& set = sets_[setOf(key)];
  uint64_t sequence = set.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1) != 0) return;
  // Acquire: the ways the last writer left are seen whole.
  if (!set.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
    return;
  }
  // A reader that sees any store below sees the odd sequence first.
  std::atomic_thread_fence(std::memory_order_release);
  const uint32_t filled = set.filled.load(std::memory_order_relaxed);
  size_t chosen = kWays;
  size_t free = kWays;
  size_t stale = kWays;
  for (size_t way = 0; way < kWays; ++way) {
    if ((filled & (1u << way)) == 0) {
      if (free == kWays) free = way;
      continue;
    }
    if (set.ways[way].key.load(std::memory_order_relaxed) == key) {
      chosen = way;
      break;
    }
    if (stale == kWays && set.ways[way].generation.load(std::memory_order_relaxed) != generation) stale = way;
  }
  if (chosen == kWays) chosen = free != kWays ? free : stale;
  // Full of current keys: the way the key's own hash picks. A key then
  // pushes out the same one each time, so keys that take turns at a set too
  // small for them leave the others in place (given in turn, every way of
  // such a set went before its key came back).
  if (chosen == kWays) {
    const uint64_t mixed = (static_cast<uint64_t>(key) * 0xD6E8FEB86659FD93ULL) >> 32;
    chosen = static_cast<size_t>((mixed * kWays) >> 32);
  }
  set.ways[chosen].key.store(key, std::memory_order_relaxed);
  set.ways[chosen].generation.store(generation, std::memory_order_relaxed);
  set.filled.store(filled | (1u << chosen), std::memory_order_relaxed);
  set.sequence.store(sequence + 2, std::memory_order_release);
}
