/*
 * Checks MD5 digests in three forms: hex text, sixteen raw bytes and an encoded text that can take
 * a prefix into the digest. Expected values come from published vectors or, for the encoded form,
 * from a digest computed separately with Poco. Most inputs are ranges inside a larger buffer, so a
 * wrong offset or length changes the result. Refused ranges must give an empty string or false.
 */
#include "platform/ChecksumCreator.h"

#include <gtest/gtest.h>

#include <cstring>

#include <Poco/MD5Engine.h>

#include "platform/UniversalBase64Encoder.h"

namespace {

// RFC 1321, appendix A.5.
struct Md5Case {
  const char* text;
  const char* hex;
};
// The two longest texts, of 62 and 80 characters, do not fit one 64-byte block with their padding,
// so they also cover digests over several blocks.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string hexOf(const signed char* bytes, int length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < length; ++i) {
    // Without the cast a byte such as 0xD4 is -44, and shifting it would give a negative index. As
    // 212 it gives 13 and 4, hence "d4".
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

TEST(ChecksumCreator, HexAndRawDigestsMatchRfc1321) {
  ChecksumCreator creator;
  for (const auto& c : kRfc1321) {
    EXPECT_EQ(creator.createChecksum(std::string(c.text)), c.hex) << c.text;
    // The same bytes in the middle of a larger range.
    std::string framed = std::string("xx") + c.text + "yy";
    EXPECT_EQ(creator.createChecksum(framed.data(), 2, static_cast<int>(std::strlen(c.text))), c.hex);
    signed char raw[16];
    ASSERT_TRUE(creator.createChecksumBytes(reinterpret_cast<const signed char*>(framed.data()), 2,
                                            std::strlen(c.text), raw, sizeof(raw)));
    EXPECT_EQ(hexOf(raw, 16), c.hex);
  }
  // A null pointer with length 0 counts as an empty range and gets a digest; with a length above 0
  // it is refused, as tested below.
  EXPECT_EQ(creator.createChecksum(nullptr, 0, 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(ChecksumCreator, RawDigestNeedsSixteenBytesOfRoom) {
  ChecksumCreator creator;
  const auto* data = reinterpret_cast<const signed char*>("abc");
  signed char out[20];
  struct Case {
    unsigned long long outLength;
    bool written;
  } cases[] = {{15, false}, {16, true}, {20, true}};
  for (const auto& c : cases) {
    // The filler makes it visible whether a refused call has written anything.
    std::memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(creator.createChecksumBytes(data, 0, 3, out, c.outLength), c.written);
    // The digest must be there exactly when the room was enough, so one comparison covers both
    // outcomes.
    EXPECT_EQ(hexOf(out, 16) == "900150983cd24fb0d6963f7d28e17f72", c.written) << c.outLength;
    for (int i = 16; i < 20; ++i) EXPECT_EQ(out[i], 0x5A);  // never past the digest
    if (!c.written) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x5A);
    }
  }
}

TEST(ChecksumCreator, InvalidRangesGiveNoChecksum) {
  ChecksumCreator creator;
  signed char out[16];
  EXPECT_EQ(creator.createChecksum("abc", 0, -1), "");
  EXPECT_EQ(creator.createChecksum("abc", -1, 1), "");
  EXPECT_EQ(creator.createChecksum(nullptr, 0, 3), "");
  EXPECT_FALSE(creator.createChecksumBytes(nullptr, 0, 3, out, 16));
  EXPECT_EQ(creator.createChecksumBase64(nullptr, 0, 3), "");
}

TEST(ChecksumCreator, Base64FormMixesThePrefixIn) {
  auto digestOf = [](const std::string& bytes) {
    Poco::MD5Engine engine;
    engine.update(bytes);
    const auto& d = engine.digest();
    // The digest is binary and may hold zero bytes, so its length is passed explicitly.
    return UniversalBase64Encoder::encode(reinterpret_cast<const char*>(d.data()), 16);
  };
  const char data[] = "--payload--";
  ChecksumCreator plain;
  // Offset 2 and length 7 cut "payload" out of the dashes.
  EXPECT_EQ(plain.createChecksumBase64(data, 2, 7), digestOf("payload"));
  ChecksumCreator salted(std::string("nonce"));
  EXPECT_EQ(salted.createChecksumBase64(data, 2, 7), digestOf("noncepayload"));
  // The prefix never reaches the hex form.
  EXPECT_EQ(salted.createChecksum(data, 2, 7), plain.createChecksum(std::string("payload")));
  ChecksumCreator ranged("xxnoncexx", 2, 5);
  EXPECT_EQ(ranged.createChecksumBase64(data, 2, 7), digestOf("noncepayload"));
  // A null range clears the earlier prefix, even with a length of 5.
  ranged.initNonce(nullptr, 0, 5);
  EXPECT_EQ(ranged.createChecksumBase64(data, 2, 7), digestOf("payload"));
}
