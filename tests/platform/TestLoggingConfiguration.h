#pragma once

#include <string>

#include "platform/LoggingConfiguration.h"

// The configuration that the loggers see, with answers a test sets; installed
// while it lives. The provider it replaces (the configuration layer's, where
// that is linked) is installed again afterwards.
class TestLoggingConfiguration : public LoggingConfiguration {
 public:
  TestLoggingConfiguration() : previous_(&current()) { install(this); }
  ~TestLoggingConfiguration() override { install(previous_); }
  TestLoggingConfiguration(const TestLoggingConfiguration&) = delete;
  TestLoggingConfiguration& operator=(const TestLoggingConfiguration&) = delete;

  bool noUserLogging() const override { return silent; }
  std::string logFile() const override { return file; }
  std::string loggingDir() const override { return dir; }
  void writeLogMessages() const override {}

  bool silent = true;
  std::string file;
  std::string dir;

 private:
  const LoggingConfiguration* previous_;
};
