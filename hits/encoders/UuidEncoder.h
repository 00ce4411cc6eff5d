#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.util.UUID as its text, from its two 64-bit halves.
class UuidEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static int64_t j_uuid_most_sig_bits_offset;
  static int64_t j_uuid_least_sig_bits_offset;
};
