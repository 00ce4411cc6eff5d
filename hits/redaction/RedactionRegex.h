#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// One redaction expression, compiled by PCRE2 with JavaScript-compatible
// options, for one of the two text forms that hits carry:
//  - narrow: 8-bit text, read as UTF-8 (bytes that are not valid UTF-8 are
//    matched by nothing but themselves and never stop a search);
//  - wide: UTF-16 code units, without UTF mode, so each unit is one character
//    for the expression, a surrogate half included (the code units of Java
//    strings, as the string pool records them).
//
// Searches run on application data inside the JVM, so every match is bounded
// by PCRE2's match, depth and heap limits: the standard library's and PCRE1's
// engines recurse on the thread's stack and crash the process on grouped
// patterns such as (\d)+ over a few thousand characters. A search that hits a
// limit throws Limit: the caller decides what an unfinished check means (the
// redaction sends such a value as its mark, never in clear).
//
// Copies share the compiled code, which PCRE2 allows several threads to match
// with at once.
class RedactionRegex {
 public:
  // Thrown for an expression that does not compile and for a search that
  // fails; what() is PCRE2's own text.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // A search stopped at its match, depth or heap limit (or ran out of
  // memory): whether the text matches is unknown.
  class Limit : public Error {
   public:
    using Error::Error;
  };

  enum class Width { Narrow, Wide };

  // Measured here: a grouped repetition such as (\d)+ over 200,000 digits
  // stops at a depth of 10,000 in about 0.2 s, at 100,000 in about 1 s; a
  // plain class such as [0-9]+ needs no depth and is never stopped.
  static constexpr uint32_t MATCH_LIMIT = 1000000;
  static constexpr uint32_t DEPTH_LIMIT = 10000;
  static constexpr uint32_t HEAP_LIMIT_KIB = 16 * 1024;

  // Compiles for 8-bit text. Throws Error (the pattern is not valid UTF-8, or
  // the expression is malformed).
  static RedactionRegex narrow(const std::string& pattern);
  // Compiles for UTF-16 code units. Throws Error.
  static RedactionRegex wide(const std::u16string& pattern);

  Width width() const;

  // Whether some part of the text matches. Throws Limit or Error.
  bool search(const std::string& text) const;
  bool search(const std::u16string& text) const;

  // Every non-overlapping match, left to right, replaced by `mask` (taken
  // literally) into `out`. Throws Limit or Error, with `out` untouched.
  void replaceAll(const std::string& text, const std::string& mask, std::string& out) const;
  void replaceAll(const std::u16string& text, const std::u16string& mask, std::u16string& out) const;

 private:
  struct Code;
  explicit RedactionRegex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}

  std::shared_ptr<const Code> code_;
};
