#pragma once

#include <memory>
#include <string>

// MD5 checksums of byte ranges as lower-case hex, raw digest bytes or
// universal Base64. Only the Base64 form mixes the prefix block in.
class ChecksumCreator {
 public:
  ChecksumCreator();
  explicit ChecksumCreator(const std::string& prefix);
  ChecksumCreator(const char* data, int offset, int length);
  ChecksumCreator(const ChecksumCreator&) = delete;
  ChecksumCreator& operator=(const ChecksumCreator&) = delete;

  // Replaces the prefix block with length bytes at data + offset (none for a
  // null data).
  void initNonce(const char* data, int offset, int length);

  std::string createChecksum(const std::string& text) const;
  // Empty when the range is invalid (negative offset or length, null data).
  std::string createChecksum(const char* data, int offset, int length) const;
  // Writes the 16 digest bytes to out when outLength is at least 16.
  bool createChecksumBytes(const signed char* data, int offset, unsigned long long length, signed char* out,
                           unsigned long long outLength) const;
  std::string createChecksumBase64(const char* data, int offset, int length) const;

 private:
  std::unique_ptr<char[]> prefix_;
  int prefixLength_;
};
