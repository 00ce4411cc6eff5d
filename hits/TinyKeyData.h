#pragma once

// The part of a tiny key that does not depend on the hit's time: the id kind
// (1 service unique key, 2 deployment id), the 32-bit id little-endian, and
// the MD5 digest of the request key. Copied as a block.
struct TinyKeyData {
  static constexpr int kSize = 21;
  signed char bytes[kSize];
};
