#pragma once

#include <cstdint>

// The kinds of well-known JDK classes whose objects the snapshot records in
// a compact form of their own. 0 marks a class whose kind is not known yet.
// The values index the encoder table and are never renumbered.
enum IntrinsicType : int32_t {
  IT_UNKNOWN = 0,
  IT_OBJECT = 1,
  IT_STRING = 2,
  IT_HASH_MAP = 3,
  IT_CONCURRENT_HASH_MAP = 4,
  IT_HASH_SET = 5,
  IT_THREAD_LOCAL = 6,
  IT_THREAD_LOCAL_MAP = 7,
  IT_LINKED_LIST = 8,
  IT_UUID = 9,
  IT_THREAD = 10,
  IT_CLASS = 11,
  IT_ARRAY_LIST = 12,
  IT_CLASS_LOADER = 13,
  IT_BOOLEAN = 14,
  IT_BYTE = 15,
  IT_CHARACTER = 16,
  IT_SHORT = 17,
  IT_INTEGER = 18,
  IT_LONG = 19,
  IT_FLOAT = 20,
  IT_DOUBLE = 21,
  // The .NET flavour's unsigned boxed integers.
  IT_UINT8 = 22,
  IT_UINT16 = 23,
  IT_UINT32 = 24,
  IT_UINT64 = 25,
  IT_BOOLEAN_ARRAY = 26,
  IT_BYTE_ARRAY = 27,
  IT_SHORT_ARRAY = 28,
  IT_CHAR_ARRAY = 29,
  IT_INT_ARRAY = 30,
  IT_LONG_ARRAY = 31,
  IT_FLOAT_ARRAY = 32,
  IT_DOUBLE_ARRAY = 33,
  // The .NET flavour's unsigned arrays.
  IT_UINT8_ARRAY = 34,
  IT_UINT16_ARRAY = 35,
  IT_UINT32_ARRAY = 36,
  IT_UINT64_ARRAY = 37,
  IT_COUNT = 38,
};
