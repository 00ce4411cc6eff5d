#pragma once

#include <cstddef>

namespace google {
namespace protobuf {
class Arena;
}
}  // namespace google

// Protobuf arenas whose large blocks come from the class-bytes allocator.
class ArenaAllocatorUtil {
 public:
  static constexpr size_t START_BLOCK_SIZE = 256;
  static constexpr size_t MAX_BLOCK_SIZE = 8192;
  // Blocks above this size come from ClassBytesAllocator, the rest from malloc.
  static constexpr size_t LARGE_BLOCK_SIZE = 2048;

  // A new arena, owned by the caller.
  static google::protobuf::Arena* allocArena();
  static void* arenaAlloc(size_t size);
  static void arenaDealloc(void* pointer, size_t size);
};
