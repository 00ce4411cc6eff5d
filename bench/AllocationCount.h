#pragma once

#include <atomic>

// Every heap allocation of the process goes through the global allocator
// replaced in AllocationCount.cpp (linked into the benches that count), and
// is counted while `countingAllocations` is set.
namespace bench {

extern std::atomic<bool> countingAllocations;
extern std::atomic<unsigned long long> allocationCount;

}  // namespace bench
