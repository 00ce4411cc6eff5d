// The redaction expressions on PCRE2: JavaScript-like options in both text
// forms, UTF-16 code units without UTF mode, literal masks, and long values
// under grouped patterns that end in a limit (thrown, never a crash).
#include "hits/redaction/RedactionRegex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LogCapture.h"

namespace {

std::string narrowReplaced(const std::string& pattern, const std::string& text) {
  std::string out = "untouched";
  RedactionRegex::narrow(pattern).replaceAll(text, "********", out);
  return out;
}

std::u16string wideReplaced(const std::u16string& pattern, const std::u16string& text) {
  std::u16string out = u"untouched";
  RedactionRegex::wide(pattern).replaceAll(text, u"********", out);
  return out;
}

}  // namespace

TEST(RedactionRegex, ReplacesEveryMatchWithTheWholeMask) {
  struct Row {
    const char* pattern;
    const char* text;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"[0-9]+", "a1b22", "a********b********"},
      {"[0-9]+", "none", "none"},
      // Overlapping candidates: left to right, non-overlapping.
      {"aa", "aaa", "********a"},
      // The mask is literal: "$&" or "\\1" in it would not be expanded anyway.
      {"(x)", "x", "********"},
      // A zero-length match inserts the mask and moves on by one character.
      {"(?=b)", "abab", "a********ba********b"},
      // "$" only at the very end, as in JavaScript without the multi-line flag.
      {"z$", "z\nz", "z\n********"},
      // "." stops at CR and LF.
      {"a.b", "a\rb a\nb axb", "a\rb a\nb ********"},
      // \u escapes and two-digit \x.
      {"\\u0041\\x42", "ABC", "********C"},
      // [^] is any character, [] none.
      {"q[^]", "q\n", "********"},
      // A back-reference to a group that did not take part matches nothing.
      {"(?:(a)|b)\\1c", "bc", "********"},
      // Narrow text is UTF-8: one character, not two bytes, per "." and the
      // pattern's own non-ASCII letters.
      {"\xC3\xA9.", "\xC3\xA9\xE2\x82\xAC!", "********!"},
  };
  for (const Row& row : rows) EXPECT_EQ(narrowReplaced(row.pattern, row.text), row.expected) << row.pattern;
}

TEST(RedactionRegex, InvalidUtf8InTextNeverFailsTheSearch) {
  const RedactionRegex regex = RedactionRegex::narrow("[0-9]+");
  const std::string text =
      "\xFF"
      "12\xC3"
      "3\x80";
  EXPECT_TRUE(regex.search(text));
  std::string out;
  regex.replaceAll(text, "********", out);
  EXPECT_EQ(out,
            "\xFF"
            "********\xC3"
            "********\x80");
}

TEST(RedactionRegex, WideTextIsCodeUnitsAndEachSurrogateIsOneCharacter) {
  // U+1F600 is D83D DE00 in UTF-16.
  const std::u16string text = u"a\U0001F600b";
  ASSERT_EQ(text.size(), 4u);
  // Two "." for the one character outside the Basic Multilingual Plane.
  EXPECT_EQ(wideReplaced(u"a..b", text), u"********");
  EXPECT_EQ(wideReplaced(u"a.b", text), text);
  // A lone surrogate is matched as itself.
  EXPECT_EQ(wideReplaced(u"\\uDE00", text), std::u16string(u"a\xD83D********b"));
  // A wide expression on a lone high surrogate in the text does not fail.
  const std::u16string broken = std::u16string(u"1") + char16_t(0xD800) + u"2";
  EXPECT_EQ(wideReplaced(u"[0-9]", broken), std::u16string(u"********") + char16_t(0xD800) + u"********");
}

TEST(RedactionRegex, MalformedPatternsThrowTheCompilersText) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "\xC3"}) {
    try {
      RedactionRegex::narrow(pattern);
      ADD_FAILURE() << pattern;
    } catch (const RedactionRegex::Error& e) {
      EXPECT_NE(std::string(e.what()).find("at offset"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(RedactionRegex::wide(u"("), RedactionRegex::Error);
}

TEST(RedactionRegex, LongValuesUnderGroupedPatternsEndWithoutACrash) {
  std::string mixed;
  for (int i = 0; i < 100000; ++i) mixed += "12";
  const std::vector<std::string> texts = {std::string(200000, '1'), mixed};
  struct Row {
    const char* pattern;
    // A grouped repetition over 200,000 characters reaches the depth limit:
    // the search ends with Limit; a plain class needs no depth.
    bool stopped;
  };
  for (const Row& row : std::vector<Row>{{"(\\d)+", true}, {"(?:1|2)+", true}, {"[0-9]+", false}}) {
    SCOPED_TRACE(row.pattern);
    const RedactionRegex narrow = RedactionRegex::narrow(row.pattern);
    const RedactionRegex wide = RedactionRegex::wide(
        std::u16string(row.pattern, row.pattern + std::char_traits<char>::length(row.pattern)));
    for (const std::string& text : texts) {
      const std::u16string units(text.begin(), text.end());
      std::string out = "kept";
      std::u16string wideOut = u"kept";
      if (row.stopped) {
        EXPECT_THROW(narrow.search(text), RedactionRegex::Limit);
        EXPECT_THROW(narrow.replaceAll(text, "********", out), RedactionRegex::Limit);
        EXPECT_EQ(out, "kept");
        EXPECT_THROW(wide.search(units), RedactionRegex::Limit);
        EXPECT_THROW(wide.replaceAll(units, u"********", wideOut), RedactionRegex::Limit);
        EXPECT_EQ(wideOut, u"kept");
        continue;
      }
      EXPECT_TRUE(narrow.search(text));
      narrow.replaceAll(text, "********", out);
      EXPECT_EQ(out, "********");
      EXPECT_TRUE(wide.search(units));
      wide.replaceAll(units, u"********", wideOut);
      EXPECT_EQ(wideOut, u"********");
    }
  }
}

TEST(RedactionRegex, ALimitIsThrownAndNeverTakenAsNoMatch) {
  // Catastrophic backtracking: far beyond the match limit on 40 characters,
  // with nothing written to any log (the caller decides and warns).
  TestApplicationServices app("RedactionRegex.limit");
  const RedactionRegex regex = RedactionRegex::narrow("(a+)+$");
  const std::string text = std::string(40, 'a') + "!";
  try {
    regex.search(text);
    ADD_FAILURE() << "the search finished";
  } catch (const RedactionRegex::Limit& e) {
    EXPECT_STREQ(e.what(), "match limit exceeded");
  }
  std::string out = "kept";
  EXPECT_THROW(regex.replaceAll(text, "********", out), RedactionRegex::Limit);
  EXPECT_EQ(out, "kept");
  // A short text finishes: ten a's before the "!" stay under the limit.
  EXPECT_FALSE(regex.search(std::string(10, 'a') + "!"));
  EXPECT_TRUE(app.capture().entries().empty());
}

TEST(RedactionRegex, CopiesShareTheCodeAcrossForms) {
  const RedactionRegex narrow = RedactionRegex::narrow("x");
  const RedactionRegex copy = narrow;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.search(std::string("axb")));
  EXPECT_EQ(copy.width(), RedactionRegex::Width::Narrow);
  // The wrong text form is refused, not misread.
  EXPECT_THROW(copy.search(std::u16string(u"x")), RedactionRegex::Error);
}
