#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "hits/encoders/IntrinsicType.h"

namespace Zor {
class Class;
class Object;
}  // namespace Zor
class FailedStorageLogger;
class Json;
class ObjectPoolEncoder;

// The base of the encoders of well-known JDK classes, and the table of
// registered encoders indexed by IntrinsicType.
//
// Each encoder class exists once per process and keeps its state (the raw
// field offsets of its JDK class, a few layout flags) in statics written only
// by its set-up, which runs under the writer side of the hit lock before any
// hit can read them. The table is written the same way; afterwards every
// encoding thread reads both without locks.
class IntrinsicEncoder {
 public:
  // Offset values with a meaning: the .NET flavour's list and dictionary
  // offsets before and after its per-class set-up (-1 is "not found").
  static constexpr int64_t VM_NOT_INITIALIZED = -3;
  static constexpr int64_t VM_INITIALIZED = -2;

  virtual ~IntrinsicEncoder() = default;
  // Fills `intrinsic` (the pool entry's "intrinsic" member) with the
  // object's content; may call back into the pool for the values inside.
  virtual bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) = 0;

  // Puts the encoder in the type's slot (replacing what was there).
  static void registerIntrinsic(IntrinsicType type, IntrinsicEncoder& encoder);
  // The encoder of the type's slot; null when none registered.
  static IntrinsicEncoder* getEncoder(IntrinsicType type);

  // Marks the class with the type in its class cache (creating the cache when
  // the class has none yet). False when the class has no native storage,
  // which is reported once per class.
  static bool initClassStorage(Zor::Class& cls, IntrinsicType type);
  // The .NET flavour's marking by name; a JVM has no storage by name.
  static bool initClassStorage(const char* name, IntrinsicType type);

  // The last step of every encoder's set-up: registers the encoder when no
  // offset of its layout is -1; otherwise logs "Type <label> will not be
  // considered intrinsic due to invalid offset" and registers nothing.
  static bool registerWhenFound(IntrinsicType type, IntrinsicEncoder& encoder, const char* label,
                                std::initializer_list<int64_t> offsets);

  // Reports a class without native storage once per class.
  static FailedStorageLogger& failedStorageLogger();

  // Tests: empties the table.
  static void clearForTests();

 private:
  static IntrinsicEncoder* encoders[IT_COUNT];
};
