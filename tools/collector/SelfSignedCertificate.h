#pragma once

#include <string>

namespace TestCollector {

// A throw-away TLS identity for a loopback server: an EC P-256 key and a
// self-signed certificate for "127.0.0.1" and "localhost", written as PEM
// files into `folder` (the key with mode 0600). Throws std::runtime_error when
// OpenSSL or the file system fails.
struct SelfSignedCertificate {
  std::string certificateFile;
  std::string privateKeyFile;

  static SelfSignedCertificate create(const std::string& folder);
};

}  // namespace TestCollector
