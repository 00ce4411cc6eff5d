#pragma once

// Records what the JVM layer's log callback receives while a test runs, and
// takes the callback away again at the end.

#include <string>
#include <vector>

#include "jvm/Callbacks.h"
#include "jvm/VMInstance.h"

class GeneratedLogLines : public Zor::LogCallback {
 public:
  GeneratedLogLines() { Zor::VM::Instance::inst()->registerLogCallback(this); }
  ~GeneratedLogLines() override { Zor::VM::Instance::inst()->registerLogCallback(nullptr); }

  void zorWarn(const std::string& text, bool) override { lines.push_back("warn " + text); }
  void zorError(const std::string& text, bool) override { lines.push_back("error " + text); }
  void zorInfo(const std::string& text, bool) override { lines.push_back("info " + text); }
  void bytesLoadedTime(unsigned long long) override {}

  std::vector<std::string> lines;
};
