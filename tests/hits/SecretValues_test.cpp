// The command line's secret values masked literally in hit texts: which
// values count, every occurrence (overlapping ones as one mask), the end of
// a cut text, and the same in UTF-16 code units.
#include "hits/redaction/SecretValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hits/redaction/PatternInfo.h"

namespace {

std::string masked8(const SecretValues& secrets, const std::string& text, bool cut = false) {
  std::string out = "untouched";
  return secrets.mask(text, cut, out) ? out : "none:" + out;
}

std::u16string masked16(const SecretValues& secrets, const std::u16string& text, bool cut = false) {
  std::u16string out = u"untouched";
  return secrets.mask(text, cut, out) ? out : u"none:" + out;
}

}  // namespace

TEST(SecretValuesTest, ShortValuesAndBooleanWordsAreNotMasked) {
  const SecretValues secrets(
      {"", "abc", "TRUE", "false", "true", "hunter2", "hunter2", "\xC3\xA9t\xC3\xA9", "1234"});
  // hunter2 (once), 1234; "été" is three characters, short like "abc".
  EXPECT_EQ(secrets.size(), 2u);
  EXPECT_EQ(masked8(secrets, "abc true false \xC3\xA9t\xC3\xA9"), "none:untouched");
  EXPECT_EQ(masked8(secrets, "pin 1234, pw hunter2."), "pin ********, pw ********.");
  EXPECT_TRUE(SecretValues({}).empty());
  EXPECT_EQ(SecretValues::pattern().name, "command-line secret");
}

TEST(SecretValuesTest, EveryOccurrenceLiterallyAndNoPartOfOverlappingOnes) {
  const SecretValues secrets({"a.b*c", "ababab", "cdef", "abcd"});
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"a.b*c", "********"},
      {"axbbc a.b*c!a.b*c", "axbbc ********!********"},  // no expression: "." is a dot
      {"abababab", "********"},                          // overlapping occurrences of one value
      {"xabcdefx", "x********x"},                        // two values sharing "cd"
      {"abcdcdef", "********"},                          // two values side by side
      {"abc def", "none:untouched"},
      {"", "none:untouched"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked8(secrets, c.text), c.masked) << c.text;
}

TEST(SecretValuesTest, ACutTextLosesAnEndThatBeginsASecret) {
  const SecretValues secrets({"Tok3n-value"});
  struct Case {
    const char* text;
    bool cut;
    const char* masked;
  };
  const Case cases[] = {
      {"token is Tok3n-v", true, "token is ********"},
      {"token is To", true, "token is ********"},
      {"token is T", true, "none:untouched"},  // fewer than MIN_CUT_TAIL characters
      {"token is Tok3n-v", false, "none:untouched"},
      {"Tok3n-value and Tok3", true, "******** and ********"},
      {"To", true, "********"},
  };
  for (const Case& c : cases) EXPECT_EQ(masked8(secrets, c.text, c.cut), c.masked) << c.text;
}

TEST(SecretValuesTest, Utf16TextsMatchTheValuesDecoded) {
  // U+00E9 and U+1F600 (two code units) in UTF-8; a value with a byte that
  // is not UTF-8 is matched as Java decodes it, with U+FFFD.
  const SecretValues secrets({"p\xC3\xA9pp\xF0\x9F\x98\x80r", "bad\xFFval"});
  EXPECT_EQ(masked16(secrets, u"pw=p\u00E9pp\U0001F600r;"), u"pw=********;");
  EXPECT_EQ(masked16(secrets, u"bad\uFFFDval"), u"********");
  EXPECT_EQ(masked16(secrets, u"p\u00E9pp\U0001F600", true), u"********");
  EXPECT_EQ(masked16(secrets, u"pepp"), u"none:untouched");
  // 8-bit texts: the bytes as given and their decoded form, U+1F600 in
  // UTF-8 and in JNI's modified UTF-8 (a 3-byte sequence per surrogate).
  EXPECT_EQ(masked8(secrets, "x bad\xFFval bad\xEF\xBF\xBDval"), "x ******** ********");
  EXPECT_EQ(masked8(secrets, "p\xC3\xA9pp\xF0\x9F\x98\x80r p\xC3\xA9pp\xED\xA0\xBD\xED\xB8\x80r"),
            "******** ********");
}
