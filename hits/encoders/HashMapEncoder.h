#pragma once

#include <cstdint>
#include <string>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Class;
class Context;
}  // namespace Zor

// A java.util.HashMap (and every subclass: a LinkedHashMap has the same
// fields) as its entries, read from its bucket table. Two layouts: the
// standard one ("table" of nodes with "key", "value", "next") and the older
// one without "table" ("elementData" of entries, the count in
// "elementCount").
class HashMapEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  // The map form with the set-up's offsets; a set's backing map keeps its
  // keys only.
  static bool encode(Zor::Object& map, ObjectPoolEncoder& pool, Json& intrinsic, bool keysOnly);
  static bool encode(Zor::Object& map, ObjectPoolEncoder& pool, long long tableOffset, long long sizeOffset,
                     long long keyOffset, long long valueOffset, long long nextOffset, Json& intrinsic,
                     bool keysOnly);

  static void initJavaOffsets(Zor::Context* ctx);
  // The same on the classes of another package named like the JDK's
  // ("HashMap", "HashMap$Node", "HashMap$Entry", "MapEntry"): the tests'
  // stand-ins of layouts no JDK here has.
  static void initJavaOffsets(Zor::Context* ctx, const std::string& package);
  // The node class named by the first readable "table" field's type; empty
  // when there is none or it names neither node class.
  static std::string getHashMapEntryClass(Zor::Class& hashMap, const std::string& package);
  static void registerIntrinsic();

  static int64_t hashmap_table_offset;
  static int64_t hashmap_size_offset;
  static int64_t j_hashmap_key_offset;
  static int64_t j_hashmap_value_offset;
  static int64_t j_hashmap_next_offset;
};
