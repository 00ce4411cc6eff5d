#include "classfile/Arena.h"

#include <algorithm>

namespace RUD {

void* Arena::allocateInNewChunk(size_t size, size_t align) {
  // Chunks double, so a class takes a handful at most; a request larger
  // than the next chunk gets a chunk of its own size.
  size_t n = std::max<size_t>({nextChunkSize, size + align, 1024});
  chunks.emplace_back(new unsigned char[n]);
  nextChunkSize = 2 * n;
  unsigned char* start = chunks.back().get();
  size_t skip = (align - (reinterpret_cast<uintptr_t>(start) & (align - 1))) & (align - 1);
  next = start + skip + size;
  left = n - skip - size;
  return start + skip;
}

}  // namespace RUD
