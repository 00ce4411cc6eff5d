#pragma once

#include <cstdint>
#include <string>

// Reads a decimal integer at the start of a text the way a standard stream
// extraction does: leading white space skipped, an optional sign, digits up to
// the first other character. No digits give 0; a value beyond the type's range
// gives the nearest bound. Never fails.
class LeadingInteger {
 public:
  static int64_t read64(const std::string& text);
  static int32_t read32(const std::string& text);
};
