#include "config/ProcessInputs.h"

#include <fstream>
#include <iterator>

extern char** environ;

std::string ProcessInputs::getEnv(const std::string& name) const {
  auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

// Least form: reads /proc and the environment block itself until the
// platform layer's process and environment services are merged.
ProcessInputs ProcessInputs::current() {
  ProcessInputs inputs;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string::size_type start = 0;
  while (start < all.size()) {
    std::string::size_type end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    inputs.commandLine.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string::size_type equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    inputs.environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return inputs;
}
