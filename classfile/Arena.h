#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace RUD {

// Memory for the objects of one class, handed out by bumping a pointer and
// released all at once with the arena. Destructors are the owner's business:
// the arena only frees. A class read makes thousands of model objects; one
// allocation each was about half of the library's time, and every allocation
// of 1 KiB or more made the C allocator consolidate the small free chunks the
// previous class left.
//
// The chunks of a destroyed arena are kept, for the whole process, for the
// next arenas made (at most KEPT_BYTES in all, none over KEPT_CHUNK): a
// class's memory then lands on pages already touched instead of fresh ones.
class Arena {
 public:
  // `firstChunk`: the size of the first chunk; each next one doubles.
  explicit Arena(size_t firstChunk = 4096) : nextChunkSize(firstChunk) {}
  ~Arena();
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
    if (last == nullptr) {
      nextChunkSize = size;
    }
  }

  // What the process keeps at most, in all, in one chunk and in chunks: the
  // chunks of about one large class, whatever the number of threads. With the
  // written classes' spare buffers (512 KiB) the rewrite keeps 2 MiB in all.
  static constexpr size_t KEPT_BYTES = 1536 * 1024;
  static constexpr size_t KEPT_CHUNK = 1024 * 1024;
  static constexpr size_t KEPT_SLOTS = 16;
  // The bytes of the chunks kept now.
  static size_t keptBytes();
  // Frees every chunk kept now (the agent's shutdown).
  static void releaseKept();

 private:
  void* allocateInNewChunk(size_t size, size_t align);

  // Each chunk starts with the address of the one made before it and its own
  // size: a list of chunks in a vector of its own cost an allocation per
  // growth of the list.
  unsigned char* last = nullptr;
  unsigned char* next = nullptr;
  size_t left = 0;
  size_t nextChunkSize;
};

// A standard allocator over an arena, or over the heap when it has none:
// containers of one class's model take their storage from the class's
// memory, and give nothing back before the arena goes.
template <typename T>
class ArenaAllocator {
 public:
  typedef T value_type;
  // A list moved or swapped takes its storage's allocator with it: frames
  // of a code swap their lists between a heap-backed placeholder and lists
  // in the class's memory.
  typedef std::true_type propagate_on_container_move_assignment;
  typedef std::true_type propagate_on_container_swap;

  ArenaAllocator() = default;
  explicit ArenaAllocator(Arena* a) : arena(a) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(size_t n) {
    return arena != nullptr ? static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)))
                            : std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (arena == nullptr) {
      std::allocator<T>().deallocate(p, n);
    }
  }

  friend bool operator==(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena == b.arena; }
  friend bool operator!=(const ArenaAllocator& a, const ArenaAllocator& b) { return a.arena != b.arena; }

  Arena* arena = nullptr;
};

}  // namespace RUD
