#include "config/roz/FixedHashKeys.h"

namespace {

static_assert((FixedHashKeys::kSlots & (FixedHashKeys::kSlots - 1)) == 0, "the slot count is a power of two");

// The Java side's hash keys sit in their table's buckets by their low bits;
// a multiplicative hash spreads keys that share them over the slots.
size_t slotIndex(long long key) {
  const uint64_t mixed = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(mixed >> 32) & (FixedHashKeys::kSlots - 1);
}

}  // namespace

FixedHashKeys::FixedHashKeys() : slots_(new Slot[kSlots]) {}

FixedHashKeys::~FixedHashKeys() = default;

FixedHashKeys::Slot& FixedHashKeys::slotOf(long long key) const {
  return slots_[slotIndex(key)];
}

bool FixedHashKeys::contains(long long key, long long generation) const {
  const Slot& slot = slotOf(key);
  const uint64_t before = slot.sequence.load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) return false;
  const long long heldKey = slot.key.load(std::memory_order_relaxed);
  const long long heldGeneration = slot.generation.load(std::memory_order_relaxed);
  // The two reads above may not move below the sequence's second read.
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint64_t after = slot.sequence.load(std::memory_order_relaxed);
  return after == before && heldKey == key && heldGeneration == generation;
}

void FixedHashKeys::remember(long long key, long long generation) {
  Slot& slot = slotOf(key);
  uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1) != 0) return;
  if (!slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed)) return;
  // A reader that sees either store below sees the odd sequence first.
  std::atomic_thread_fence(std::memory_order_release);
  slot.key.store(key, std::memory_order_relaxed);
  slot.generation.store(generation, std::memory_order_relaxed);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}
