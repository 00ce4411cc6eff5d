#pragma once

namespace HitV5 {
class PHitV5MetadataThread;
}
namespace Zor {
class Thread;
}
class HitBabushka;
class Json;
class ObjectPoolEncoder;

// Encodes the one thread of a hit: its id into the message, its name and
// its two thread-local maps into the document's thread object, then its
// stack (at most MAX_FRAMES frames from the top) through the stack encoder.
//
// The maps are recorded at recursion level 0 before any frame, so they are
// the first to use the level's object budget.
class ThreadEncoder {
 public:
  static const char* const UNKNOWN_THREAD_NAME;
  static constexpr int MAX_FRAMES = 500;

  // The stack encoder's result.
  static bool encode(Zor::Thread& thread, HitV5::PHitV5MetadataThread* metadata, ObjectPoolEncoder& pool,
                     Json& threadObject, HitBabushka& context);
  // "threadLocalMap" and "inheritableThreadLocalMap": the value objects of
  // the thread's two maps, through the object pool.
  static void encodeThreadLocalMap(Zor::Thread& thread, ObjectPoolEncoder& pool, Json& threadObject,
                                   HitBabushka& context);
};
