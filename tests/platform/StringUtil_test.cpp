#include "platform/StringUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct SplitCase {
  std::string text;
  std::string separators;
  int options;
  std::vector<std::string> expected;
};

const SplitCase kSplitCases[] = {
    {"", ",", 0, {}},
    {"a,,b", ",", 0, {"a", "", "b"}},
    {"a,,b", ",", StringUtil::SKIP_EMPTY, {"a", "b"}},
    {"a,", ",", 0, {"a"}},
    {",a", ",", 0, {"", "a"}},
    {" a , b ", ",", StringUtil::TRIM, {"a", "b"}},
    {"a, ", ",", StringUtil::TRIM, {"a", ""}},
    {"a, ", ",", StringUtil::TRIM | StringUtil::SKIP_EMPTY, {"a"}},
    {"a:b;c", ":;", 0, {"a", "b", "c"}},
    {"abc", ",", 0, {"abc"}},
};

}  // namespace

TEST(StringUtil, SplitCases) {
  for (const auto& c : kSplitCases) {
    EXPECT_EQ(StringUtil::split(c.text, c.separators, c.options), c.expected)
        << "text '" << c.text << "' options " << c.options;
  }
}

TEST(StringUtil, Replace) {
  EXPECT_EQ(StringUtil::replace("aaa", "aa", "b"), "ba");
  EXPECT_EQ(StringUtil::replace("a.b.c", ".", "/"), "a/b/c");
  EXPECT_EQ(StringUtil::replace("abc", "", "x"), "abc");
  EXPECT_EQ(StringUtil::replace("abc", "abc", ""), "");
}

TEST(StringUtil, Matching) {
  EXPECT_TRUE(StringUtil::startsWith("abc", ""));
  EXPECT_TRUE(StringUtil::startsWith("abc", "ab"));
  EXPECT_FALSE(StringUtil::startsWith("a", "ab"));
  EXPECT_TRUE(StringUtil::endsWith("abc", ""));
  EXPECT_TRUE(StringUtil::endsWith("abc", "bc"));
  EXPECT_FALSE(StringUtil::endsWith("c", "bc"));
  EXPECT_TRUE(StringUtil::contains("abc", ""));
  EXPECT_FALSE(StringUtil::contains("abc", "x"));
  EXPECT_TRUE(StringUtil::containsIgnoreCase("java.Lang.String", "LANG"));
  EXPECT_FALSE(StringUtil::containsIgnoreCase("java", "lang"));

  const std::set<std::string> set{"com/acme/", "org/"};
  EXPECT_TRUE(StringUtil::containsSetItem("x/org/y", set));
  EXPECT_FALSE(StringUtil::startsWithSetItem("x/org/y", set));
  EXPECT_TRUE(StringUtil::startsWithSetItem("com/acme/Main", set));
  EXPECT_TRUE(StringUtil::matchesSetItem("org/Main", set));
  EXPECT_FALSE(StringUtil::matchesSetItem("net/Main", set));
}

TEST(StringUtil, Booleans) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {{"TRUE", true}, {"true", true}, {"1", true},    {"yes", false},
               {"", false},    {"0", false},   {"tRuE", true}, {" true", false}};
  for (const auto& c : cases) EXPECT_EQ(StringUtil::toBoolean(c.text), c.expected) << c.text;
  EXPECT_EQ(StringUtil::fromBoolean(true), "true");
  EXPECT_EQ(StringUtil::fromBoolean(false), "false");
}

TEST(StringUtil, IsNumber) {
  EXPECT_TRUE(StringUtil::isNumber(std::string()));
  EXPECT_TRUE(StringUtil::isNumber(std::string("0123")));
  EXPECT_FALSE(StringUtil::isNumber(std::string("12a")));
  EXPECT_FALSE(StringUtil::isNumber(std::string("-1")));
  EXPECT_FALSE(StringUtil::isNumber(std::string("\xd9\xa3")));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(StringUtil::isNumber(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(StringUtil::isNumber(""));
  EXPECT_TRUE(StringUtil::isNumber("42"));
}

TEST(StringUtil, WideConversionRoundTripsAndRejectsInvalidInput) {
  // U+00E9, U+20AC and U+1F600 (a surrogate pair in UTF-16).
  const std::string utf8 = "e\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::wstring wide = StringUtil::toWString(utf8);
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[2], 0x20AC);
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(wide[4], 0xDE00);
  EXPECT_EQ(StringUtil::toString(wide), utf8);
  EXPECT_THROW(StringUtil::toWString("\xff\xfe"), std::range_error);
}
