#pragma once

#include <cstdint>

// A loaded class by the 64-bit universal hash of its internal name and its
// loader index (-2 bootstrap, -1 not yet known); ordered by hash, then
// loader index, both signed.
struct ClassKey {
  int64_t hash;
  int32_t loaderIndex;

  bool operator<(const ClassKey& other) const {
    return hash != other.hash ? hash < other.hash : loaderIndex < other.loaderIndex;
  }
  bool operator==(const ClassKey& other) const {
    return hash == other.hash && loaderIndex == other.loaderIndex;
  }
};
