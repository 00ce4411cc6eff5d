#pragma once

#include <set>
#include <string>
#include <vector>

// String splitting, matching and conversion. Byte-wise throughout: texts are
// UTF-8 and nothing here interprets multi-byte sequences except the two
// conversions at the end.
class StringUtil {
 public:
  // Options of split, a bit set.
  static constexpr int SKIP_EMPTY = 1;
  static constexpr int TRIM = 2;

  static const std::string EMPTY_STRING;

  // The text cut at every character that occurs in separators. A separator at
  // the very end yields no empty token after it; one at the start yields an
  // empty first token.
  static std::vector<std::string> split(const std::string& text, const std::string& separators, int options);
  // Every non-overlapping occurrence of from, left to right, replaced by to.
  static std::string replace(const std::string& text, const std::string& from, const std::string& to);
  static bool startsWith(const std::string& text, const std::string& prefix);
  static bool endsWith(const std::string& text, const std::string& suffix);
  static bool contains(const std::string& text, const std::string& part);
  static bool containsIgnoreCase(const std::string& text, const std::string& part);
  // True when some item of the set occurs in the text.
  static bool containsSetItem(const std::string& text, const std::set<std::string>& set);
  // True when some item of the set is a prefix of the text.
  static bool startsWithSetItem(const std::string& text, const std::set<std::string>& set);
  static bool matchesSetItem(const std::string& text, const std::set<std::string>& set);
  // "true" or "1" in any letter case; everything else is false.
  static bool toBoolean(const std::string& text);
  static std::string fromBoolean(bool value);
  // Every byte an ASCII decimal digit; the empty text is a number.
  static bool isNumber(const std::string& text);
  static bool isNumber(const char* text);
  // The offset of the first byte that does not belong to well-formed UTF-8
  // (overlong forms, surrogates and code points past U+10FFFF are not), or
  // std::string::npos when every byte does.
  static size_t invalidUtf8Offset(const std::string& text);
  // The text with every byte that is not part of well-formed UTF-8 replaced
  // by U+FFFD, the replacement character.
  static std::string replaceInvalidUtf8(const std::string& text);
  // The text for a console line: every byte outside printable ASCII written
  // as "\xHH" (a control character printed raw could rewrite the line that
  // reports it).
  static std::string printable(const std::string& text);
  // Where a URL's authority lies, read as libcurl reads
  // "scheme://user:password@host:port/path": `begin` follows "://" (0
  // without it), `host` follows the authority's last "@" (`begin` without
  // one), `end` is where the path, query or fragment begins (the text's size
  // without one).
  struct UrlAuthority {
    size_t begin;
    size_t host;
    size_t end;
  };
  static UrlAuthority urlAuthority(const std::string& url);
  // UTF-8 to UTF-16 code units held in wide characters and back; invalid input
  // throws std::range_error.
  static std::wstring toWString(const std::string& utf8);
  static std::string toString(const std::wstring& text);
};
