#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RUD {

// Memory for the objects of one class, handed out by bumping a pointer and
// released all at once with the arena. Destructors are the owner's business:
// the arena only frees. A class read makes thousands of model objects; one
// allocation each was about half of the library's time, and every allocation
// of 1 KiB or more made the C allocator consolidate the small free chunks the
// previous class left.
class Arena {
 public:
  // `firstChunk`: the size of the first chunk; each next one doubles.
  explicit Arena(size_t firstChunk = 4096) : nextChunkSize(firstChunk) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Never null (a failed allocation throws, as new does). `align` is a
  // power of two (an alignof): the skip is a mask, not a division.
  void* allocate(size_t size, size_t align) {
    size_t skip = (align - (reinterpret_cast<uintptr_t>(next) & (align - 1))) & (align - 1);
    if (next == nullptr || skip + size > left) {
      return allocateInNewChunk(size, align);
    }
    unsigned char* p = next + skip;
    next = p + size;
    left -= skip + size;
    return p;
  }
  // Sets the size of the next chunk when no chunk was made yet: an owner that
  // knows what it will need (a pool its entry count) takes one chunk.
  void sizeFirstChunk(size_t size) {
    if (chunks.empty()) {
      nextChunkSize = size;
    }
  }

 private:
  void* allocateInNewChunk(size_t size, size_t align);

  std::vector<std::unique_ptr<unsigned char[]>> chunks;
  unsigned char* next = nullptr;
  size_t left = 0;
  size_t nextChunkSize;
};

}  // namespace RUD
