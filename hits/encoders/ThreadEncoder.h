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

// Encodes the one thread of a hit: its id into the message, its name into
// the document's thread object, then its stack (at most MAX_FRAMES frames
// from the top) through the stack encoder.
//
// The thread-local maps are not recorded yet: their members are written
// null until the thread-local map encoder exists.
class ThreadEncoder {
 public:
  static const char* const UNKNOWN_THREAD_NAME;
  static constexpr int MAX_FRAMES = 500;

  // The stack encoder's result.
  static bool encode(Zor::Thread& thread, HitV5::PHitV5MetadataThread* metadata, ObjectPoolEncoder& pool,
                     Json& threadObject, HitBabushka& context);
};
