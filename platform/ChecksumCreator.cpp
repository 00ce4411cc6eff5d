/*
 * Runs byte ranges through Poco's MD5 engine and turns the 16-byte digest into text or raw bytes.
 * The constructors and initNonce set a private copy of the prefix, the only state kept between
 * calls. Every checksum call builds its own engine, so no digest depends on an earlier call.
 */
#include "platform/ChecksumCreator.h"

#include <cstring>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include "platform/UniversalBase64Encoder.h"

namespace {

constexpr unsigned long long kDigestLength = 16;

bool validRange(const void* data, long long offset, long long length) {
  if (offset < 0 || length < 0) return false;
  // A null pointer passes for an empty range, which then yields the MD5 of no input rather than an
  // empty string.
  return data != nullptr || length == 0;
}

Poco::DigestEngine::Digest md5(const char* data, size_t length) {
  // The engine dies with this call, so the digest is returned by value.
  Poco::MD5Engine engine;
  if (length > 0) engine.update(data, static_cast<unsigned>(length));
  return engine.digest();
}

}  // namespace

ChecksumCreator::ChecksumCreator() : prefixLength_(0) {}

ChecksumCreator::ChecksumCreator(const std::string& prefix) : prefixLength_(0) {
  initNonce(prefix.data(), 0, static_cast<int>(prefix.size()));
}

ChecksumCreator::ChecksumCreator(const char* data, int offset, int length) : prefixLength_(0) {
  initNonce(data, offset, length);
}

void ChecksumCreator::initNonce(const char* data, int offset, int length) {
  prefix_.reset();
  prefixLength_ = 0;
  // The old prefix is already gone here, so a rejected range leaves the object with none.
  if (data == nullptr || offset < 0 || length <= 0) return;
  prefix_.reset(new char[static_cast<size_t>(length)]);
  std::memcpy(prefix_.get(), data + offset, static_cast<size_t>(length));
  prefixLength_ = length;
}

std::string ChecksumCreator::createChecksum(const std::string& text) const {
  return Poco::DigestEngine::digestToHex(md5(text.data(), text.size()));
}

std::string ChecksumCreator::createChecksum(const char* data, int offset, int length) const {
  if (!validRange(data, offset, length)) return std::string();
  return Poco::DigestEngine::digestToHex(
      md5(length > 0 ? data + offset : nullptr, static_cast<size_t>(length)));
}

bool ChecksumCreator::createChecksumBytes(const signed char* data, int offset, unsigned long long length,
                                          signed char* out, unsigned long long outLength) const {
  if (out == nullptr || outLength < kDigestLength) return false;
  if (offset < 0 || (data == nullptr && length > 0)) return false;
  Poco::MD5Engine engine;
  const char* bytes = reinterpret_cast<const char*>(data) + (length > 0 ? offset : 0);
  // MD5Engine::update takes an unsigned length: feed longer ranges in pieces.
  for (unsigned long long done = 0; done < length;) {
    unsigned long long piece = length - done;
    // Pieces of at most 1 GiB give the same digest as one pass: 0x90000000 bytes go in as
    // 0x40000000, 0x40000000 and 0x10000000.
    if (piece > 0x40000000ULL) piece = 0x40000000ULL;
    engine.update(bytes + done, static_cast<unsigned>(piece));
    done += piece;
  }
  const Poco::DigestEngine::Digest& digest = engine.digest();
  std::memcpy(out, digest.data(), kDigestLength);
  return true;
}

std::string ChecksumCreator::createChecksumBase64(const char* data, int offset, int length) const {
  if (!validRange(data, offset, length)) return std::string();
  Poco::MD5Engine engine;
  // The prefix must go in first, as MD5 depends on byte order: prefix "ab" with data "c" hashes
  // "abc".
  if (prefixLength_ > 0) engine.update(prefix_.get(), static_cast<unsigned>(prefixLength_));
  if (length > 0) engine.update(data + offset, static_cast<unsigned>(length));
  const Poco::DigestEngine::Digest& digest = engine.digest();
  return UniversalBase64Encoder::encode(reinterpret_cast<const char*>(digest.data()),
                                        static_cast<unsigned int>(digest.size()));
}
