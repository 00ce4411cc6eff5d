#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.util.HashSet (and every subclass) as the keys of its backing map,
// read as a HashMap whatever the backing map's own class (a LinkedHashSet's
// LinkedHashMap has the same fields). Entries carry "key" only, and
// "value" only when data redaction hides it.
class HashSetEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static int64_t j_hashset_hashmap_offset;
};
