#include "tools/collector/SelfSignedCertificate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace TestCollector {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Throws, so anything held by a raw pointer or descriptor must be released before the call.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate because it signs itself. The "hash" value reads
  // the subject's public key through this context.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so ext is freed whether or not it succeeded, and before check()
  // can throw.
  X509_EXTENSION_free(ext);
  check(added == 1, "add extension");
}

std::unique_ptr<FILE, FileClose> openOutput(const std::string& path, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_TRUNC
  // discards the content of an earlier run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  check(fd >= 0, "open output file");
  FILE* f = ::fdopen(fd, "w");
  // Until fdopen() succeeds nothing owns the descriptor, so it is closed before check() throws.
  if (f == nullptr) ::close(fd);
  check(f != nullptr, "fdopen");
  return std::unique_ptr<FILE, FileClose>(f);
}

}  // namespace

SelfSignedCertificate SelfSignedCertificate::create(const std::string& folder) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  std::unique_ptr<X509, CertFree> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Keeps the number below 2^63, so its signed DER encoding fits in eight bytes without a leading
  // zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  check(serialSet, "serial");
  // Valid from an hour ago, which tolerates a client whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  // Points into the certificate, which keeps ownership; it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  // Its own trust anchor: clients are given this file as their CA list.
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Lets clients connect by address or by name.
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // X509_sign() returns the signature's length, not 1, hence the comparison with zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  SelfSignedCertificate result;
  result.certificateFile = folder + "/collector-cert.pem";
  result.privateKeyFile = folder + "/collector-key.pem";
  {
    // The inner scope closes the file, and so flushes it, before the path is returned.
    auto out = openOutput(result.privateKeyFile, 0600);
    // The null cipher writes the key without a passphrase, so loading it needs none.
    check(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
  }
  {
    // Public: clients running as other users read it as their trust anchor.
    auto out = openOutput(result.certificateFile, 0644);
    check(PEM_write_X509(out.get(), cert.get()) == 1, "write certificate");
  }
  return result;
}

}  // namespace TestCollector
