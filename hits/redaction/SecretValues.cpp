#include "hits/redaction/SecretValues.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "hits/Censor.h"
#include "hits/redaction/CensorSettings.h"
#include "hits/redaction/PatternInfo.h"
#include "platform/StringUtil.h"

namespace {

std::u16string utf16Of(const std::string& value) {
  std::u16string units;
  try {
    // Java decodes a malformed argument with U+FFFD in place of each bad
    // byte: so must the value its strings are compared with.
    for (wchar_t unit : StringUtil::toWString(StringUtil::replaceInvalidUtf8(value)))
      units.push_back(static_cast<char16_t>(unit));
  } catch (const std::exception&) {
    units.clear();
  }
  return units;
}

// The JVM's modified UTF-8, as JNI hands strings out: each UTF-16 unit on
// its own, so a character past U+FFFF is two 3-byte sequences.
std::string modifiedUtf8Of(const std::u16string& units) {
  std::string bytes;
  for (const char16_t unit : units) {
    if (unit != 0 && unit < 0x80) {
      bytes += static_cast<char>(unit);
    } else if (unit < 0x800) {
      bytes += static_cast<char>(0xC0 | (unit >> 6));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      bytes += static_cast<char>(0xE0 | (unit >> 12));
      bytes += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return bytes;
}

template <class Text>
void addOnce(std::vector<Text>& values, Text value) {
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(std::move(value));
}

// Every occurrence of every value in `text`, and with `cut` a tail that
// begins one, as [begin, end) spans; then the spans merged and masked.
template <class Text>
bool maskSpans(const std::vector<Text>& values, const Text& text, bool cut, const Text& mask, Text& out) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Text& value : values) {
    // Overlapping occurrences too ("abab" in "ababab"): each is a whole
    // secret.
    for (size_t at = text.find(value); at != Text::npos; at = text.find(value, at + 1))
      spans.emplace_back(at, at + value.size());
    if (!cut) continue;
    for (size_t length = std::min(value.size() - 1, text.size()); length >= SecretValues::MIN_CUT_TAIL;
         --length) {
      if (text.compare(text.size() - length, length, value, 0, length) != 0) continue;
      spans.emplace_back(text.size() - length, text.size());
      break;
    }
  }
  if (spans.empty()) return false;
  std::sort(spans.begin(), spans.end());
  Text masked;
  size_t copied = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    masked.append(text, copied, begin - copied);
    masked += mask;
    copied = end;
  }
  masked.append(text, copied, Text::npos);
  out.swap(masked);
  return true;
}

}  // namespace

SecretValues::SecretValues(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    std::u16string units = utf16Of(value);
    if (units.size() < MIN_LENGTH) continue;
    const std::string lowered = CensorSettings::canonicalize(value);
    if (lowered == "true" || lowered == "false") continue;
    addOnce(narrow_, value);
    // The agent's own texts may carry the bytes as given, Java's strings
    // their decoded form, in standard or (read through JNI) modified UTF-8.
    addOnce(narrow_, StringUtil::replaceInvalidUtf8(value));
    addOnce(narrow_, modifiedUtf8Of(units));
    addOnce(wide_, std::move(units));
  }
}

const PatternInfo& SecretValues::pattern() {
  // Never searched: the values are matched literally. Its expressions match
  // nothing, should anything ever run them.
  static const PatternInfo secret{
      "command-line secret",         "secret",     std::string(), RedactionRegex::narrow("(?!)"),
      RedactionRegex::wide(u"(?!)"), std::string()};
  return secret;
}

bool SecretValues::mask(const std::string& text, bool cut, std::string& out) const {
  return maskSpans(narrow_, text, cut, std::string(Censor::CENSORED_STRING_VALUE), out);
}

bool SecretValues::mask(const std::u16string& text, bool cut, std::u16string& out) const {
  return maskSpans(wide_, text, cut, Censor::CENSORED_STRING_VALUE_W, out);
}
