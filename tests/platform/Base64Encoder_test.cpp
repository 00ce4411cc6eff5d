#include <gtest/gtest.h>

#include <string>

#include "platform/ShortKeyBase64Encoder.h"
#include "platform/UniversalBase64Encoder.h"

TEST(Base64Encoders, Rfc4648VectorsWithoutFill) {
  // RFC 4648 section 10; none of these outputs holds a symbol where the
  // alphabets differ (62, 63) or the digit 0, so both encoders agree.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
  for (const auto& c : cases) {
    EXPECT_EQ(UniversalBase64Encoder::encode(std::string(c.input)), c.expected) << c.input;
    EXPECT_EQ(ShortKeyBase64Encoder::encode(std::string(c.input)), c.expected) << c.input;
  }
}

TEST(Base64Encoders, AlphabetsAndEscapes) {
  const std::string highBits("\xFB\xFF\xBF", 3);  // groups 62, 63, 62, 63
  EXPECT_EQ(ShortKeyBase64Encoder::encode(highBits), ".-.-");
  EXPECT_EQ(UniversalBase64Encoder::encode(highBits), "01020102");
  // Group 52 is the digit 0, which the universal encoder escapes.
  const std::string zeroGroup("\xD3\x4D\x34", 3);  // groups 52, 52, 52, 52
  EXPECT_EQ(ShortKeyBase64Encoder::encode(zeroGroup), "0000");
  EXPECT_EQ(UniversalBase64Encoder::encode(zeroGroup), "00000000");
  EXPECT_EQ(UniversalBase64Encoder::encode(nullptr, 3), "");
}

TEST(Base64Encoders, SymbolCountsOfShortInputs) {
  for (unsigned int length = 1; length <= 3; ++length) {
    EXPECT_EQ(ShortKeyBase64Encoder::encode("abc", length).size(), length + 1);
  }
}

TEST(UniversalBase64Encoder, SymbolsOf64BitValues) {
  std::string allOnes = "U";
  for (int i = 0; i < 10; ++i) allOnes += "02";  // ten groups of 63, escaped
  allOnes += "8";                                // the last four bits and two zero bits
  struct Case {
    long long value;
    char prefix;
    std::string expected;
  } cases[] = {
      {0, 'U', "UAAAAAAAAAAA"},
      {1, 'U', "UAQAAAAAAAAA"},
      {-1, 'U', allOnes},
      {1, '\0', "AQAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UniversalBase64Encoder::encode(c.value, c.prefix), c.expected) << c.value;
  }
}
