#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>

#include "platform/StringUtil.h"

extern char** environ;

namespace ZizoDude {

namespace {

// Calls visit(name, value) for every well-formed entry of the C library's
// environment (the live one, so variables set at run time are seen too).
template <typename Visit>
void forEachVariable(Visit visit) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr || equals == text) continue;
    visit(std::string(text, static_cast<size_t>(equals - text)), std::string(equals + 1));
  }
}

}  // namespace

void Environment::allEnvVariables(std::vector<std::string>& out) {
  forEachVariable([&](std::string name, std::string value) {
    out.push_back(std::move(name));
    out.push_back(std::move(value));
  });
}

void Environment::prefixedEnvVariables(std::map<std::string, std::string>& out, const std::string& prefix) {
  forEachVariable([&](std::string name, std::string value) {
    if (StringUtil::startsWith(name, prefix)) out[name] = std::move(value);
  });
}

std::string Environment::getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace ZizoDude
