#include "config/OptionList.h"

#include "platform/StringUtil.h"

void OptionList::parse(const std::string& text, std::map<std::string, std::string>& into,
                       const std::string& prefix) {
  for (const std::string& piece : StringUtil::split(text, ",", StringUtil::SKIP_EMPTY | StringUtil::TRIM)) {
    std::string::size_type equals = piece.find('=');
    std::string key = piece.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
    if (!prefix.empty() && !StringUtil::startsWith(key, prefix)) key = prefix + key;
    into[key] = value;
  }
}

std::string OptionList::valueOf(const std::map<std::string, std::string>& options, const std::string& key,
                                const std::string& fallback) {
  auto found = options.find(key);
  return found == options.end() ? fallback : found->second;
}
