#pragma once

#include <cstdint>
#include <string>

namespace Zor {
class Context;
class StackFrame;
}  // namespace Zor
class RecordingLocationCalculator;

// The compact header of one frame: the hashes of its class, method name and
// descriptor, and a value of the caller's. 32 bytes; the caller zeroes it.
struct FrameHeader {
  int64_t classHash;
  int64_t methodNameHash;
  int64_t methodDescHash;
  // Not written by readFrameHeader.
  int32_t reserved;
  int32_t value;
};
static_assert(sizeof(FrameHeader) == 32, "frame header: 32 bytes");

// Functions and process-wide values the hit handlers and encoders share:
// the header of a frame, the field offset of a throwable's detail message,
// and the display names of thread-local maps. The values are written once
// at VM init (HitManager::preInit), before any hit, and only read after.
class HitHandlerHelper {
 public:
  // Fills header from the frame's class and method caches, and *instruction
  // index with the frame's original instruction index (-1 when skipped, for
  // a native frame or inside the agent's inserted code). False, with an
  // error line tagged prefix, when the class, its cache or the method's
  // cache is missing. locations: the hit's location calculator.
  static bool readFrameHeader(Zor::StackFrame& frame, FrameHeader* header, int value, int* instructionIndex,
                              const std::string& prefix, bool skipInstructionIndex,
                              RecordingLocationCalculator& locations);
  // The offset of java/lang/Throwable.detailMessage (-1 when unknown).
  static void initUsefulOffsets(Zor::Context* ctx);
  static void initThreadLocalPrettyKeys();
  // The display name of a thread-local map whose index field ("pki$") holds
  // index; the first name when out of range.
  static const std::string& threadLocalPrettyKey(int index);

  static int64_t throwable_detailMessage_offset;
  static const std::string* threadLocalPrettyKeys;
  static int threadLocalPrettyKeysCount;
};
