#pragma once

#include <string>

namespace Key {
class PRequestKeyV5;
}

// The two strict orders of request keys, for the maps and sets keyed by
// them. Both compare a tuple of the key's values lexicographically: strings
// as unsigned bytes (a proper prefix first), integers signed, enumerations
// by number. An absent field counts as its default, so an absent checksum
// and an empty one are the same.

// Location, stack hash and event: keys that differ only in platform or
// checksums are one entry (a class whose checksum is completed later keeps
// its entry).
class BasicRequestKeyComparator {
 public:
  bool operator()(const Key::PRequestKeyV5& a, const Key::PRequestKeyV5& b) const;
  // False for the same pointer twice or a null pointer.
  bool operator()(const Key::PRequestKeyV5* a, const Key::PRequestKeyV5* b) const;

  // <0, 0 or >0 over the basic tuple.
  static int compare(const Key::PRequestKeyV5& a, const Key::PRequestKeyV5& b);
};

// The basic order, then the platform and the checksums of the code: keys of
// two builds of one class are two entries.
class CompleteRequestKeyComparator {
 public:
  bool operator()(const Key::PRequestKeyV5& a, const Key::PRequestKeyV5& b) const;
  bool operator()(const Key::PRequestKeyV5* a, const Key::PRequestKeyV5* b) const;

  // 0 when the key has no .NET checksum.
  static long long getDotnetPeGuidChecksum(const Key::PRequestKeyV5& key);
  // A shared empty string when the key has no .NET checksum.
  static const std::string& getDotnetMethodChecksum(const Key::PRequestKeyV5& key);
  // A shared empty string when the key has no Java checksum.
  static const std::string& getJavaClassChecksum(const Key::PRequestKeyV5& key);
};
