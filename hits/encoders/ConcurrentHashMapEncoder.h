#pragma once

#include <cstdint>
#include <string>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.util.concurrent.ConcurrentHashMap (and every subclass) as its
// entries, read from its table without taking any of its locks. Its size is
// an estimate (the counter cells and the base count, read unsynchronised),
// so the walk does not stop at it and reports the larger of it and the
// number of entries met. Two layouts: one table of nodes (Java 8 and
// later), or an array of segments each with its own table and count.
class ConcurrentHashMapEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  static bool encodePostJava8ConcurrentHashMap(Zor::Object& map, ObjectPoolEncoder& pool, Json& intrinsic);
  static bool encodePreJava8ConcurrentHashMap(Zor::Object& map, ObjectPoolEncoder& pool, Json& intrinsic);

  static void initJavaOffsets(Zor::Context* ctx);
  // The same on the classes of another package named like the JDK's
  // ("ConcurrentHashMap" and its nested classes): the tests' stand-ins of
  // layouts no JDK here has.
  static void initJavaOffsets(Zor::Context* ctx, const std::string& package);
  static void registerIntrinsic();

  static bool concurrenthashmap_is_post_java8;
  static int64_t j_concurrenthashmap_table_offset;
  static int64_t j_concurrenthashmap_countercell_offset;
  static int64_t j_concurrenthashmap_basecount_offset;
  static int64_t j_concurrenthashmap_countercell_value_offset;
  static int64_t j_concurrenthashmap_segment_offset;
  static int64_t j_concurrenthashmap_segment_table_offset;
  static int64_t j_concurrenthashmap_segment_count_offset;
  static int64_t j_concurrenthashmap_key_offset;
  static int64_t j_concurrenthashmap_value_offset;
  static int64_t j_concurrenthashmap_next_offset;
};
