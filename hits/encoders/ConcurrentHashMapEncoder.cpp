/*
 * Finds a concurrent map's tables through raw field offsets and hands them to CommonMapEncoder,
 * which writes the entries. initJavaOffsets has to run first: it looks the JDK classes up, decides
 * which of two layouts they have and fills the static offsets that the encoding methods then read.
 * encode only branches on that decision; one path walks a single table, the other a table per
 * segment, with one counter carried across them.
 */
#include "hits/encoders/ConcurrentHashMapEncoder.h"

#include "config/AgentSettings.h"
#include "hits/encoders/CommonMapEncoder.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/IntrinsicManager.h"
#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/ExtraData.h"
#include "jvm/Handles.h"
#include "jvm/Unsafe.h"
#include "platform/Json.h"

// Tells which of the offsets below mean something: true for the single table with its counters,
// false for the segments, and also false when the class was not found. The key, value and next
// offsets serve both layouts.
bool ConcurrentHashMapEncoder::concurrenthashmap_is_post_java8 = false;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_table_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_countercell_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_basecount_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_countercell_value_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_segment_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_segment_table_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_segment_count_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_key_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_value_offset = 0;
int64_t ConcurrentHashMapEncoder::j_concurrenthashmap_next_offset = 0;

namespace {

// Built on first use and then kept, so both registration paths hand over the same encoder.
ConcurrentHashMapEncoder& concurrentMapInstance() {
  static ConcurrentHashMapEncoder encoder;
  return encoder;
}

}  // namespace

// Registers the encoder directly, without looking up classes or filling offsets.
void ConcurrentHashMapEncoder::registerIntrinsic() {
  IntrinsicEncoder::registerIntrinsic(IT_CONCURRENT_HASH_MAP, concurrentMapInstance());
}

void ConcurrentHashMapEncoder::initJavaOffsets(Zor::Context* ctx) {
  initJavaOffsets(ctx, "java/util/concurrent/");
}

// The package is joined to the class names as it is, so it must end in a slash. Everything is
// reset first, so that a second call for another package keeps nothing of the earlier layout.
void ConcurrentHashMapEncoder::initJavaOffsets(Zor::Context* ctx, const std::string& package) {
  concurrenthashmap_is_post_java8 = false;
  j_concurrenthashmap_table_offset = 0;
  j_concurrenthashmap_countercell_offset = 0;
  j_concurrenthashmap_basecount_offset = 0;
  j_concurrenthashmap_countercell_value_offset = 0;
  j_concurrenthashmap_segment_offset = 0;
  j_concurrenthashmap_segment_table_offset = 0;
  j_concurrenthashmap_segment_count_offset = 0;
  j_concurrenthashmap_key_offset = 0;
  j_concurrenthashmap_value_offset = 0;
  j_concurrenthashmap_next_offset = 0;
  const std::string mapName = package + "ConcurrentHashMap";
  Zor::Class map(ctx, mapName, false);
  // Without the class the method ends here, before registerWhenFound, with the offsets at 0.
  if (map == Zor::Null || !initClassStorage(map, IT_CONCURRENT_HASH_MAP)) return;
  // Only the newer map has a table as its own field; in the older one the tables belong to the
  // segments.
  concurrenthashmap_is_post_java8 = IntrinsicManager::isFieldPresent(map, "table");
  if (concurrenthashmap_is_post_java8) {
    j_concurrenthashmap_table_offset = IntrinsicManager::objectFieldOffset(map, "table");
    j_concurrenthashmap_countercell_offset = IntrinsicManager::objectFieldOffset(map, "counterCells");
    j_concurrenthashmap_basecount_offset = IntrinsicManager::objectFieldOffset(map, "baseCount");
    Zor::Class cell(ctx, mapName + "$CounterCell", false);
    j_concurrenthashmap_countercell_value_offset = IntrinsicManager::objectFieldOffset(cell, "value");
    Zor::Class node(ctx, mapName + "$Node", false);
    j_concurrenthashmap_key_offset = IntrinsicManager::objectFieldOffset(node, "key");
    j_concurrenthashmap_value_offset = IntrinsicManager::objectFieldOffset(node, "val");
    j_concurrenthashmap_next_offset = IntrinsicManager::objectFieldOffset(node, "next");
  } else {
    j_concurrenthashmap_segment_offset = IntrinsicManager::objectFieldOffset(map, "segments");
    Zor::Class segment(ctx, mapName + "$Segment", false);
    j_concurrenthashmap_segment_table_offset = IntrinsicManager::objectFieldOffset(segment, "table");
    j_concurrenthashmap_segment_count_offset = IntrinsicManager::objectFieldOffset(segment, "count");
    Zor::Class entry(ctx, mapName + "$HashEntry", false);
    j_concurrenthashmap_key_offset = IntrinsicManager::objectFieldOffset(entry, "key");
    // The same three offsets as in the other branch, but this layout's value field is called
    // "value", not "val".
    j_concurrenthashmap_value_offset = IntrinsicManager::objectFieldOffset(entry, "value");
    j_concurrenthashmap_next_offset = IntrinsicManager::objectFieldOffset(entry, "next");
  }
  // The other layout's offsets stay 0: only a -1 fails.
  registerWhenFound(IT_CONCURRENT_HASH_MAP, concurrentMapInstance(), "ConcurrentHashMap",
                    {j_concurrenthashmap_table_offset, j_concurrenthashmap_countercell_offset,
                     j_concurrenthashmap_basecount_offset, j_concurrenthashmap_countercell_value_offset,
                     j_concurrenthashmap_segment_offset, j_concurrenthashmap_segment_table_offset,
                     j_concurrenthashmap_segment_count_offset, j_concurrenthashmap_key_offset,
                     j_concurrenthashmap_value_offset, j_concurrenthashmap_next_offset});
}

bool ConcurrentHashMapEncoder::encode(Zor::Object& object, IntrinsicType, ObjectPoolEncoder& pool,
                                      Json& intrinsic) {
  return concurrenthashmap_is_post_java8 ? encodePostJava8ConcurrentHashMap(object, pool, intrinsic)
                                         : encodePreJava8ConcurrentHashMap(object, pool, intrinsic);
}

bool ConcurrentHashMapEncoder::encodePostJava8ConcurrentHashMap(Zor::Object& map, ObjectPoolEncoder& pool,
                                                                Json& intrinsic) {
  Zor::Unsafe* unsafe = Zor::Unsafe::instance();
  Zor::Array<Zor::Object> table(
      unsafe->getObject(map, j_concurrenthashmap_table_offset, Zor::ExtraData::invalid));
  // The JDK allocates the table on the first insertion, so null is an empty map: a success that
  // leaves the intrinsic untouched.
  if (table == Zor::Null) return true;
  // The map's own estimate, as its size() sums it; each count's low half
  // (the counters are longs).
  int size = unsafe->getInt(map, j_concurrenthashmap_basecount_offset);
  Zor::Array<Zor::Object> cells(
      unsafe->getObject(map, j_concurrenthashmap_countercell_offset, Zor::ExtraData::invalid));
  // A base count of 5 with cells holding 2, null and 1 gives 8. A slot may be null, as the JDK
  // makes cells only when threads contend for the count.
  for (int i = 0; i < cells.size(); ++i) {
    Zor::Object cell(map.context(), cells.get(i), true);
    if (cell != Zor::Null) size += unsafe->getInt(cell, j_concurrenthashmap_countercell_value_offset);
  }
  int recorded = 0;
  // The false asks for values as well as keys, and the type keeps the estimate in size from ending
  // the walk.
  return CommonMapEncoder::encode(table, pool, size, j_concurrenthashmap_key_offset, Zor::ExtraData::invalid,
                                  j_concurrenthashmap_value_offset, Zor::ExtraData::invalid,
                                  j_concurrenthashmap_next_offset, &recorded, intrinsic, false,
                                  IT_CONCURRENT_HASH_MAP);
}

bool ConcurrentHashMapEncoder::encodePreJava8ConcurrentHashMap(Zor::Object& map, ObjectPoolEncoder& pool,
                                                               Json& intrinsic) {
  Zor::Unsafe* unsafe = Zor::Unsafe::instance();
  Zor::Array<Zor::Object> segments(
      unsafe->getObject(map, j_concurrenthashmap_segment_offset, Zor::ExtraData::invalid));
  if (segments == Zor::Null) return true;
  const int maximum = pool.context().settings().maxArrayEncodingSize;
  // Carried through the segments, so the limit holds for the whole map: with a limit of 10 and 6
  // entries from the first table, the second may add 4.
  int recorded = 0;
  int size = 0;
  // Stays true when no segment has a table, so an unused map counts as encoded.
  bool walked = true;
  // Segments are made lazily: those never used are null.
  for (int i = 0; i < segments.size(); ++i) {
    Zor::Object segment(map.context(), segments.get(i), true);
    if (segment == Zor::Null) continue;
    Zor::Array<Zor::Object> table(
        unsafe->getObject(segment, j_concurrenthashmap_segment_table_offset, Zor::ExtraData::invalid));
    if (table == Zor::Null) continue;
    // A running total to match the running counter: segments counting 3 and 4 pass 3, then 7.
    size += unsafe->getInt(segment, j_concurrenthashmap_segment_count_offset);
    if (recorded >= maximum) continue;
    // The call stands left of the && so that a false from an earlier segment cannot skip this
    // walk.
    walked = CommonMapEncoder::encode(table, pool, size, j_concurrenthashmap_key_offset,
                                      Zor::ExtraData::invalid, j_concurrenthashmap_value_offset,
                                      Zor::ExtraData::invalid, j_concurrenthashmap_next_offset, &recorded,
                                      intrinsic, false, IT_CONCURRENT_HASH_MAP) &&
             walked;
  }
  return walked;
}
