#include "platform/JavaUtil.h"

#include <algorithm>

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
  static const std::string marker("$Lambda$");
  // The last occurrence: a lambda of a class whose own name holds "$Lambda$"
  // ends in the generated part.
  size_t position = name.rfind(marker);
  if (position == std::string::npos) return false;
  position += marker.size();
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
