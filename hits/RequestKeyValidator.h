#pragma once

namespace Key {
class PRequestKeyV5;
}

// Whether a request key is complete enough to be sent or linked: a key
// without its class, method or descriptor, or without the checksum of its
// own platform, names no location the collector can resolve.
class RequestKeyValidator {
 public:
  // With platform_type other than 0 (a JVM), whether the .NET checksum is
  // present; otherwise whether the Java checksum is. Presence counts, not
  // content.
  static bool hasChecksum(const Key::PRequestKeyV5& key);
  // Class, method and descriptor all non-empty, and hasChecksum.
  static bool validate(const Key::PRequestKeyV5& key);
};
