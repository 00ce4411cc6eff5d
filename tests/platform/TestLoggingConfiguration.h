#pragma once

#include <string>

#include "platform/LoggingConfiguration.h"

// The configuration that the loggers see, with answers a test sets; installed
// while it lives.
class TestLoggingConfiguration : public LoggingConfiguration {
 public:
  TestLoggingConfiguration() { install(this); }
  ~TestLoggingConfiguration() override { install(nullptr); }
  TestLoggingConfiguration(const TestLoggingConfiguration&) = delete;
  TestLoggingConfiguration& operator=(const TestLoggingConfiguration&) = delete;

  bool noUserLogging() const override { return silent; }
  std::string logFile() const override { return file; }
  std::string loggingDir() const override { return dir; }
  void writeLogMessages() const override {}

  bool silent = true;
  std::string file;
  std::string dir;
};
