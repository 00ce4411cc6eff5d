// The exception header's texts are cut by characters as Java counts them,
// over the JVM's modified UTF-8: never inside a byte sequence, never between
// the halves of a surrogate pair, and never reading past a text that ends
// inside a sequence.

#include "hits/ExceptionHandler.h"

#include <gtest/gtest.h>

#include <string>

namespace exception_header_text {

// U+1F600 as the JVM writes it (two 3-byte surrogates) and as standard
// UTF-8 does (one 4-byte sequence, two UTF-16 units).
const std::string kPair = "\xED\xA0\xBD\xED\xB8\x80";
const std::string kFourBytes = "\xF0\x9F\x98\x80";
const std::string kE = "\xC3\xA9";         // U+00E9, two bytes
const std::string kEuro = "\xE2\x82\xAC";  // U+20AC, three bytes

TEST(ExceptionHeaderText, TheFirstCharactersAreKeptWhole) {
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string expected;
  } rows[] = {
      {"shorter", "abc", 5, "abc"},
      {"exactly as long", "abcde", 5, "abcde"},
      {"longer", "abcdef", 5, "abcde"},
      {"nothing kept", "abc", 0, ""},
      {"two-byte characters", kE + kE + kE, 2, kE + kE},
      {"three-byte characters", kEuro + kEuro + kEuro, 2, kEuro + kEuro},
      {"mixed widths", "a" + kE + kEuro + "b", 3, "a" + kE + kEuro},
      {"a pair that does not fit loses its first half", "a" + kPair, 2, "a"},
      {"a pair that fits", "a" + kPair + "b", 3, "a" + kPair},
      {"two pairs, three units", kPair + kPair, 3, kPair},
      {"a 4-byte sequence counts two", "a" + kFourBytes + "b", 2, "a"},
      {"a 4-byte sequence that fits", "a" + kFourBytes + "b", 3, "a" + kFourBytes},
      {"a sequence cut short at the end is kept as it is", "ab\xE2\x82", 3, "ab\xE2\x82"},
      {"a sequence cut short after the limit", "abcd\xE2\x82", 4, "abcd"},
      {"stray continuation bytes count one each", "\x82\x82\x82\x82", 3, "\x82\x82\x82"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ExceptionHandler::firstCharacters(r.text, r.max), r.expected);
  }
}

TEST(ExceptionHeaderText, TheHeaderLimitKeeps32767CharactersOfAnyWidth) {
  const size_t max = ExceptionHandler::MAX_HEADER_TEXT;
  std::string wide;
  for (int i = 0; i < 40000; ++i) wide += kE;
  const std::string cut = ExceptionHandler::firstCharacters(wide, max);
  EXPECT_EQ(cut.size(), 2 * max) << "a byte count would keep 16383 and a half";
  EXPECT_EQ(ExceptionHandler::firstCharacters(std::string(40000, 'x'), max), std::string(max, 'x'));
}

}  // namespace exception_header_text
