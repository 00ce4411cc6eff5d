#pragma once

#include <cstdint>

// The codes of the snapshot document: the type of a recorded value and the
// reason a value was not recorded. Both are written into the document as
// numbers or names and read by the collector, so their values never change.

// The type of a recorded value; 0 means no type. Codes 3, 6, 8 and 10 are
// written only by the .NET flavour.
enum ValueType : int32_t {
  NO_TYPE = 0,
  BOOL = 1,
  BYTE = 2,
  UNSIGNED_BYTE = 3,
  CHAR = 4,
  SHORT = 5,
  UNSIGNED_SHORT = 6,
  INT = 7,
  UNSIGNED_INT = 8,
  LONG = 9,
  UNSIGNED_LONG = 10,
  FLOAT = 11,
  DOUBLE = 12,
  OBJECT_REF = 13,
  STRING_REF = 14,
  NULL_REF = 15,
};

// Why a value was not recorded; 0 means it was. 11 is not used.
enum AbsenceReason : int32_t {
  NO_ABSENCE = 0,
  RECURSION_LEVEL = 1,
  CART_REFUSED = 2,
  CLASS_UNAVAILABLE = 3,
  NO_CLASS_CACHE = 4,
  CLASS_EXCLUDED = 5,
  STRING_REDACTED_ONCE = 6,
  STRING_REDACTED_MANY = 7,
  CLASS_REDACTED = 8,
  PACKAGE_REDACTED = 9,
  IDENTIFIER_REDACTED = 10,
  MAP_KEY_REDACTED = 12,
};

// One value to write: 8 bytes read by the type (a bool in the first byte, a
// 32-bit integer or float in the first four, a 64-bit integer or double; the
// pool index for OBJECT_REF and STRING_REF), the type, the absence reason.
struct ValueEncoderInput {
  union {
    bool z;
    int32_t i;
    uint32_t u;
    float f;
    int64_t j;
    uint64_t uj;
    double d;
    unsigned char bytes[8];
  } value;
  ValueType type;
  AbsenceReason reason;

  ValueEncoderInput() : type(NO_TYPE), reason(NO_ABSENCE) { value.uj = 0; }
};
