#pragma once

#include "hits/encoders/SnapshotTypes.h"

class Json;

// Writes the value objects of the snapshot document: {"absence_reason": n}
// for a value that was not recorded, {"type": T, "value": v} otherwise.
class ValueEncoder {
 public:
  // Adds the value object's members to target (an object). False when the
  // input has neither an absence reason nor a known type; then nothing is
  // written.
  static bool encode(const ValueEncoderInput& input, Json& target);
  // target[key] := the type's name; false (nothing written) for a type
  // outside 1 to 15.
  static bool encodeType(const ValueEncoderInput& input, const char* key, Json& target);
  // The name of a type as the document writes it; null outside 1 to 15.
  static const char* typeName(ValueType type);
};
