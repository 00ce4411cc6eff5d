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
// thread-local maps into the document's thread object, then its stack.
//
// Least form: writes the thread's name ("Unknown" when it cannot be read)
// and a stack without frames, and succeeds. Replaced by the thread and
// stack encoders.
class ThreadEncoder {
 public:
  static const char* const UNKNOWN_THREAD_NAME;

  static bool encode(Zor::Thread& thread, HitV5::PHitV5MetadataThread* metadata, ObjectPoolEncoder& pool,
                     Json& threadObject, HitBabushka& context);
};
