#pragma once

// Stands in for the application object while a test runs, so the lines
// written through ApplicationServices::logger() can be checked: error lines
// in errors, the others in others.

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

#include <Poco/Logger.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel_test {

struct AppLogLines : MirvaneLogger {
  AppLogLines() : MirvaneLogger(Poco::Logger::get("TestApp")) {}
  void internalDebug(const std::string& text) override { others.push_back(text); }
  void internalInformation(const std::string& text) override { others.push_back(text); }
  void internalWarning(const std::string& text) override { others.push_back(text); }
  void internalError(const std::string& text) override { lines.push_back(text); }
  void internalMultipleLog(const std::vector<std::pair<std::string, int>>&) override {}
  std::vector<std::string> lines;
  std::vector<std::string> others;
};

struct CapturingApp : ApplicationServices {
  AppLogLines log;
  MirvaneLogger& getLogger() override { return log; }
  CapturingApp() { app.store(this); }
  ~CapturingApp() override { app.store(nullptr); }
};

}  // namespace ostrel_test
