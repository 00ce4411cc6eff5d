#include "instrumentation/ArenaAllocatorUtil.h"

#include <google/protobuf/arena.h>

#include <cstdlib>

#include "instrumentation/ClassBytesAllocator.h"

google::protobuf::Arena* ArenaAllocatorUtil::allocArena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = START_BLOCK_SIZE;
  options.max_block_size = MAX_BLOCK_SIZE;
  options.initial_block = nullptr;
  options.initial_block_size = 0;
  options.block_alloc = &ArenaAllocatorUtil::arenaAlloc;
  options.block_dealloc = &ArenaAllocatorUtil::arenaDealloc;
  return new google::protobuf::Arena(options);
}

void* ArenaAllocatorUtil::arenaAlloc(size_t size) {
  // The size decides both ways, so a block goes back where it came from.
  if (size > LARGE_BLOCK_SIZE) {
    void* block = ClassBytesAllocator::instance().allocate(static_cast<int>(size), false);
    // The arena has no way to report a failed block but an exception.
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void ArenaAllocatorUtil::arenaDealloc(void* pointer, size_t size) {
  if (size > LARGE_BLOCK_SIZE) {
    ClassBytesAllocator::instance().free(pointer);
  } else {
    std::free(pointer);
  }
}
