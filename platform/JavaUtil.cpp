#include "platform/JavaUtil.h"

#include <algorithm>
#include <string_view>

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string JavaUtil::toInternalClassName(const std::string& name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

std::string JavaUtil::classNameFromThing(const std::string& text, bool dotted) {
  std::string out(text);
  if (out.size() >= 2 && out.front() == 'L' && out.back() == ';') {
    out = out.substr(1, out.size() - 2);
  }
  if (dotted) std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

std::string JavaUtil::toSimpleClassName(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool JavaUtil::isLambdaGeneratedClassName(const std::string& name) {
  static constexpr std::string_view marker("$Lambda$");
  // The last occurrence: a lambda of a class whose own name holds "$Lambda$"
  // ends in the generated part. Found from the '$'s that could end it: the
  // class-load hook asks for every class, and a search of the whole text
  // from each position cost more than the rest of the ban test.
  size_t position = std::string::npos;
  for (size_t end = name.rfind('$'); end != std::string::npos && end + 1 >= marker.size();
       end = end == 0 ? std::string::npos : name.rfind('$', end - 1)) {
    if (std::string_view(name).substr(end + 1 - marker.size(), marker.size()) == marker) {
      position = end + 1;
      break;
    }
  }
  if (position == std::string::npos) return false;
  size_t digits = position;
  while (digits < name.size() && isDigit(name[digits])) ++digits;
  if (digits == position) return false;
  if (digits >= name.size() || name[digits] != '/') return false;
  ++digits;
  return digits < name.size() && isDigit(name[digits]);
}

bool JavaUtil::isJavaHiddenClass(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, 3, ".0x") == 0;
}
