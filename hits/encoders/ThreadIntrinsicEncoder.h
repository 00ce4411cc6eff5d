#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.lang.Thread (and every subclass) as its name and its id: never its
// fields, which reach the thread's whole context (its group, its class
// loader, its thread-locals).
class ThreadIntrinsicEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static int64_t thread_name_offset;
  static int64_t thread_tid_offset;
  static bool thread_name_is_string;
};
