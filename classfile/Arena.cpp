#include "classfile/Arena.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace RUD {

namespace {
constexpr size_t LINK = sizeof(unsigned char*);
constexpr size_t HEADER = LINK + sizeof(size_t);

unsigned char* linkOf(const unsigned char* chunk) {
  unsigned char* previous = nullptr;
  std::memcpy(&previous, chunk, LINK);
  return previous;
}

size_t sizeOf(const unsigned char* chunk) {
  size_t size = 0;
  std::memcpy(&size, chunk + LINK, sizeof size);
  return size;
}

// The chunks kept for the next arenas, shared by every thread. Whoever finds
// it busy goes to the heap instead of waiting: class hooks run on many
// threads at once and none of them may stall on another. Trivially
// destructible, so an arena destroyed while the process exits still finds it.
struct KeptChunks {
  std::atomic<bool> busy{false};
  size_t count = 0;
  size_t bytes = 0;
  unsigned char* chunks[Arena::KEPT_SLOTS] = {};

  bool tryLock() {
    return !busy.load(std::memory_order_relaxed) && !busy.exchange(true, std::memory_order_acquire);
  }
  void unlock() { busy.store(false, std::memory_order_release); }
};

KeptChunks kept;

// The smallest kept chunk of at least `n` bytes, no longer kept; null if
// none fits or the list is busy.
unsigned char* takeKept(size_t n) {
  if (!kept.tryLock()) {
    return nullptr;
  }
  size_t best = kept.count;
  for (size_t i = 0; i < kept.count; ++i) {
    size_t size = sizeOf(kept.chunks[i]);
    if (size >= n && (best == kept.count || size < sizeOf(kept.chunks[best]))) {
      best = i;
    }
  }
  unsigned char* chunk = nullptr;
  if (best != kept.count) {
    chunk = kept.chunks[best];
    kept.bytes -= sizeOf(chunk);
    kept.chunks[best] = kept.chunks[--kept.count];
  }
  kept.unlock();
  return chunk;
}

// Keeps the chunk if the bound leaves room for it; frees it otherwise.
void keepOrFree(unsigned char* chunk) {
  size_t size = sizeOf(chunk);
  if (size <= Arena::KEPT_CHUNK && kept.tryLock()) {
    bool room = kept.count < Arena::KEPT_SLOTS && kept.bytes + size <= Arena::KEPT_BYTES;
    if (room) {
      kept.chunks[kept.count++] = chunk;
      kept.bytes += size;
    }
    kept.unlock();
    if (room) {
      return;
    }
  }
  delete[] chunk;
}
}  // namespace

Arena::~Arena() {
  while (last != nullptr) {
    unsigned char* previous = linkOf(last);
    keepOrFree(last);
    last = previous;
  }
}

size_t Arena::keptBytes() {
  while (!kept.tryLock()) {
  }
  size_t bytes = kept.bytes;
  kept.unlock();
  return bytes;
}

void Arena::releaseKept() {
  unsigned char* chunks[KEPT_SLOTS];
  while (!kept.tryLock()) {
  }
  size_t count = kept.count;
  std::copy(kept.chunks, kept.chunks + count, chunks);
  kept.count = 0;
  kept.bytes = 0;
  kept.unlock();
  for (size_t i = 0; i < count; ++i) {
    delete[] chunks[i];
  }
}

void* Arena::allocateInNewChunk(size_t size, size_t align) {
  // Chunks double, so a class takes a handful at most; a request larger
  // than the next chunk gets a chunk of its own size.
  size_t n = std::max<size_t>({nextChunkSize, size + align + HEADER, 1024});
  unsigned char* chunk = takeKept(n);
  if (chunk == nullptr) {
    chunk = new (std::nothrow) unsigned char[n];
    if (chunk == nullptr) {
      // The heap is short: what is kept goes back first.
      releaseKept();
      chunk = new unsigned char[n];
    }
    std::memcpy(chunk + LINK, &n, sizeof n);
  }
  std::memcpy(chunk, &last, LINK);
  last = chunk;
  nextChunkSize = 2 * sizeOf(chunk);
  size_t room = sizeOf(chunk) - HEADER;
  unsigned char* start = chunk + HEADER;
  size_t skip = (align - (reinterpret_cast<uintptr_t>(start) & (align - 1))) & (align - 1);
  next = start + skip + size;
  left = room - skip - size;
  return start + skip;
}

}  // namespace RUD
