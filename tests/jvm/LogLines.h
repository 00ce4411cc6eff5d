#pragma once

// Records the JVM layer's log lines as "<level><flag> <text>" (E0, W1, I0 ...).

#include <string>
#include <vector>

#include "jvm/Callbacks.h"

namespace ostrel_test {

struct LogLines : Zor::LogCallback {
  std::vector<std::string> lines;
  void zorWarn(const std::string& t, bool f) override { lines.push_back("W" + std::to_string(f) + " " + t); }
  void zorError(const std::string& t, bool f) override { lines.push_back("E" + std::to_string(f) + " " + t); }
  void zorInfo(const std::string& t, bool f) override { lines.push_back("I" + std::to_string(f) + " " + t); }
  void bytesLoadedTime(unsigned long long) override {}
};

}  // namespace ostrel_test
