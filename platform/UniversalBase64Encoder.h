#pragma once

#include <string>

// Base64 over A-Z a-z 0-9 _ $ with escapes: 0 is written "00", _ "01" and
// $ "02", so the output never holds _ or $ and the digit 0 only ever starts
// an escape. No fill characters.
class UniversalBase64Encoder {
 public:
  static std::string encode(const char* data, unsigned int length);
  static std::string encode(const std::string& data);
  // The symbol form of a 64-bit value: the prefix (unless it is '\0'), then
  // the 11 escaped symbols of its little-endian bytes.
  static std::string encode(long long value, char prefix);
};
