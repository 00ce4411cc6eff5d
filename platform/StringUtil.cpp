#include "platform/StringUtil.h"

#include <cctype>
#include <codecvt>
#include <locale>

namespace {

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string lowered(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using Utf16Converter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>, wchar_t>;

// The converter keeps conversion state, so each thread has its own.
Utf16Converter& converter() {
  static thread_local Utf16Converter instance;
  return instance;
}
#pragma GCC diagnostic pop

}  // namespace

const std::string StringUtil::EMPTY_STRING;

std::vector<std::string> StringUtil::split(const std::string& text, const std::string& separators,
                                           int options) {
  std::vector<std::string> tokens;
  const bool trim = (options & TRIM) != 0;
  const bool skipEmpty = (options & SKIP_EMPTY) != 0;
  const size_t length = text.size();
  size_t start = 0;
  while (start < length) {
    if (trim) {
      while (start < length && isSpace(text[start])) ++start;
    }
    size_t separator = text.find_first_of(separators, start);
    size_t tokenEnd = separator == std::string::npos ? length : separator;
    if (trim) {
      while (tokenEnd > start && isSpace(text[tokenEnd - 1])) --tokenEnd;
    }
    std::string token = start < tokenEnd ? text.substr(start, tokenEnd - start) : std::string();
    if (!(skipEmpty && token.empty())) tokens.push_back(std::move(token));
    if (separator == std::string::npos) break;
    start = separator + 1;
  }
  return tokens;
}

std::string StringUtil::replace(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t position = 0;
  for (;;) {
    size_t found = text.find(from, position);
    if (found == std::string::npos) break;
    out.append(text, position, found - position);
    out.append(to);
    position = found + from.size();
  }
  out.append(text, position, std::string::npos);
  return out;
}

bool StringUtil::startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtil::endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StringUtil::contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool StringUtil::containsIgnoreCase(const std::string& text, const std::string& part) {
  return contains(lowered(text), lowered(part));
}

bool StringUtil::containsSetItem(const std::string& text, const std::set<std::string>& set) {
  for (const auto& item : set) {
    if (contains(text, item)) return true;
  }
  return false;
}

bool StringUtil::startsWithSetItem(const std::string& text, const std::set<std::string>& set) {
  for (const auto& item : set) {
    if (startsWith(text, item)) return true;
  }
  return false;
}

bool StringUtil::matchesSetItem(const std::string& text, const std::set<std::string>& set) {
  return startsWithSetItem(text, set);
}

bool StringUtil::toBoolean(const std::string& text) {
  std::string value = lowered(text);
  return value == "true" || value == "1";
}

std::string StringUtil::fromBoolean(bool value) {
  return value ? "true" : "false";
}

bool StringUtil::isNumber(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool StringUtil::isNumber(const char* text) {
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte
// there does not begin one (Unicode's table of well-formed byte sequences).
size_t utf8SequenceAt(const std::string& text, size_t at) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong form
    if (first == 0xED) high = 0x9F;  // no surrogate
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // no overlong form
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

size_t StringUtil::invalidUtf8Offset(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8SequenceAt(text, at);
    if (length == 0) return at;
    at += length;
  }
  return std::string::npos;
}

std::string StringUtil::replaceInvalidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8SequenceAt(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

StringUtil::UrlAuthority StringUtil::urlAuthority(const std::string& url) {
  const std::string::size_type scheme = url.find("://");
  UrlAuthority parts{scheme == std::string::npos ? 0 : scheme + 3, 0, 0};
  parts.end = url.find_first_of("/?#", parts.begin);
  if (parts.end == std::string::npos) parts.end = url.size();
  const std::string::size_type at = url.rfind('@', parts.end == 0 ? 0 : parts.end - 1);
  parts.host = at == std::string::npos || at < parts.begin ? parts.begin : at + 1;
  return parts;
}

std::string StringUtil::printable(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::wstring StringUtil::toWString(const std::string& utf8) {
  return converter().from_bytes(utf8);
}

std::string StringUtil::toString(const std::wstring& text) {
  return converter().to_bytes(text);
}
