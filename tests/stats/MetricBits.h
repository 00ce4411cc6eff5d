#pragma once

// The slot words the metric tests write: a double's bits, as the Java side
// stores Min, Max, Latest, Sum and gauge values.

#include <cstdint>
#include <cstring>

inline int64_t metricDoubleBits(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
