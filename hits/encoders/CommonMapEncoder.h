#pragma once

#include "hits/encoders/IntrinsicType.h"
#include "jvm/Array.h"

namespace Zor {
class ExtraData;
class Object;
}  // namespace Zor
class Json;
class ObjectPoolEncoder;

// The bucket walk every map-shaped encoder shares (hash maps and sets,
// concurrent maps, a thread's thread-local map): the entries of a table of
// chained nodes, read with raw field offsets through the JVM's Unsafe
// natives, without running any Java code of the map. Each entry becomes
// {"key": V, "value": V} in the intrinsic's "array"; then "actual_size" and
// "recorded_size" are written.
//
// The map is read while the application may change it: the element limit,
// the map's own count and the end of the table bound every walk.
class CommonMapEncoder {
 public:
  // `recorded`: the caller's counter, shared by the walks of one map.
  // `nextOffset` -1: each slot holds one entry. Always true.
  static bool encode(Zor::Array<Zor::Object>& table, ObjectPoolEncoder& pool, int actualSize,
                     long long keyOffset, const Zor::ExtraData& keyData, long long valueOffset,
                     const Zor::ExtraData& valueData, long long nextOffset, int* recorded, Json& intrinsic,
                     bool keysOnly, IntrinsicType type);
  // Whether data redaction hides the value under this key: only a String
  // key is asked about.
  static bool shouldDuzaraCensorMapKey(Zor::Object& key);
  // The walk ends at the limit, and at the map's count except for a
  // concurrent map, whose count is an estimate taken without its lock.
  static bool stopEncoding(int actualSize, int recorded, int maximum, IntrinsicType type);
};
