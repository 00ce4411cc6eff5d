#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hits/encoders/EncoderSettings.h"
#include "hits/encoders/ObjectIdentityMap.h"
#include "hits/encoders/SnapshotTypes.h"
#include "jvm/Handles.h"
#include "platform/Json.h"

namespace Zor {
class Context;
class Object;
}  // namespace Zor

// The "stringPool" of one hit's snapshot document: every Java String the hit
// reaches, once, and every text the agent itself adds, once, each as UTF-16
// code units cut to the maximum string length.
//
// Strings are read without running Java: the String's fields through the
// JVM's Unsafe natives at offsets learnt once per JVM, and the characters
// through JNI array region copies of at most the recorded length. Never
// through the array's address: a thread in native code does not keep a
// moving collector from relocating the array while it is read.
//
// One instance per hit, used on the hit's thread only.
class StringPoolEncoder {
 public:
  static const char* const STRING_POOL_NAME;
  static const char* const STRING_POOL_VALUE_FIELD_NAME;
  static const char* const STRING_POOL_CENSOR_FIELD_NAME;
  static const char* const STRING_POOL_CENSOR_REASON_FIELD_NAME;
  static const char* const STRING_POOL_CENSOR_DETAILS_FIELD_NAME;

  // Learns java/lang/String's layout and marks the class with IT_STRING;
  // called once by the intrinsic set-up under the writer side of the hit
  // lock, before any hit. When String cannot be bound nothing is marked and
  // Strings are never sent here.
  static void initJavaOffsets(Zor::Context* ctx);

  // maxLength: the hit's maxStringEncodingSize, the characters a string
  // keeps.
  explicit StringPoolEncoder(int32_t maxLength = EncoderSettings::defaults().maxStringEncodingSize)
      : maxLength_(maxLength) {}
  StringPoolEncoder(const StringPoolEncoder&) = delete;
  StringPoolEncoder& operator=(const StringPoolEncoder&) = delete;

  // index := the string's entry (added when new), type := STRING_REF. False
  // when the string's content could not be read (the entry then holds only
  // its "string_index").
  bool encode(Zor::Object& string, int* index, ValueType* type);
  // The same for a text of the agent's; each byte becomes one code unit.
  // Always true.
  bool encodeStringLiteral(const std::string& text, int* index, ValueType* type);
  // root "stringPool" := the pool (null when empty). Moves the pool: call
  // once, at the end of the hit's encoding.
  void finalize(Json& root);

  bool writeStringWithCoder(Zor::Object& string, Json& entry);
  bool writeStringContentWithCoder(Zor::Context* ctx, jobject array, int32_t count, int32_t first,
                                   int8_t coder, Json& entry);
  void writeStringContent(const uint16_t* units, int32_t count, int32_t first, Json& entry);

  // java/lang/String's layout; written by initJavaOffsets only.
  static bool string_count_field_present;
  static bool string_offset_field_present;
  static bool string_coder_field_present;
  static bool string_enableCompression_field_present;
  static int64_t j_string_value_offset;
  static int64_t j_string_count_offset;
  static int64_t j_string_offset_offset;
  static int64_t j_string_coder_offset;
  // Whether "value" is a byte array (coder layouts) rather than a char array.
  static bool string_value_is_bytes;

 private:
  Json& newEntry(int* index);

  // Recorded Strings, found again by identity (never by address).
  ObjectIdentityMap strings_;
  // Agent texts by their 64-bit hash.
  std::map<int64_t, int> literals_;
  int32_t maxLength_;
  Json pool_;
};
