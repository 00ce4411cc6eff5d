#pragma once

#include <string>

// The text form of a UUID from its two 64-bit halves, as java.util.UUID
// prints it (lower case, 8-4-4-4-12 digits).
class UuidUtil {
 public:
  static std::string formatUuid(long long mostSignificant, long long leastSignificant);
  // The low 4 * count bits of value as exactly count lower-case hexadecimal
  // digits (count 1 to 15).
  static std::string digits(long long value, int count);
};
