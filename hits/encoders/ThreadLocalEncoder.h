#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.lang.ThreadLocal (and every subclass) as the name of what it is
// used for: a plain thread-local, or the logging context of a known logging
// framework. The agent's own field "pki$" on ThreadLocal holds the name's
// index; the name itself goes to the string pool once per hit, and the
// entry's "intrinsic" is the value object of that string.
class ThreadLocalEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  // Registers the encoder whether or not "pki$" was found: without it every
  // thread-local is a plain one.
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static int64_t j_ThreadLocal_pki_offset;
};
