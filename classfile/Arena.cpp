#include "classfile/Arena.h"

#include <algorithm>
#include <cstring>

namespace RUD {

namespace {
constexpr size_t LINK = sizeof(unsigned char*);
}

Arena::~Arena() {
  while (last != nullptr) {
    unsigned char* previous = nullptr;
    std::memcpy(&previous, last, LINK);
    delete[] last;
    last = previous;
  }
}

void* Arena::allocateInNewChunk(size_t size, size_t align) {
  // Chunks double, so a class takes a handful at most; a request larger
  // than the next chunk gets a chunk of its own size.
  size_t n = std::max<size_t>({nextChunkSize, size + align + LINK, 1024});
  unsigned char* chunk = new unsigned char[n];
  std::memcpy(chunk, &last, LINK);
  last = chunk;
  nextChunkSize = 2 * n;
  unsigned char* start = chunk + LINK;
  n -= LINK;
  size_t skip = (align - (reinterpret_cast<uintptr_t>(start) & (align - 1))) & (align - 1);
  next = start + skip + size;
  left = n - skip - size;
  return start + skip;
}

}  // namespace RUD
