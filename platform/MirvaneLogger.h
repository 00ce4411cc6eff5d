/*
 * Splits logging into public entry points, which test the enabled flag, and protected hooks, which
 * a subclass fills in to produce the output.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Poco {
// A declaration is enough for the pointer and reference used here, and spares includers the Poco
// headers.
class Logger;
}

// The agent log interface. The public operations forward to the internal
// ones while the logger is enabled; an implementation decides what a line is.
class MirvaneLogger {
 public:
  // Only the address is kept, so the Poco logger must outlive this object.
  explicit MirvaneLogger(Poco::Logger& logger) : logger_(&logger), enabled_(true) {}
  virtual ~MirvaneLogger() = default;
  MirvaneLogger(const MirvaneLogger&) = delete;
  MirvaneLogger& operator=(const MirvaneLogger&) = delete;

  // The flag is tested here once for every implementation; calling an internal method directly
  // from a subclass bypasses it.
  virtual void debug(const std::string& text) {
    if (enabled_) internalDebug(text);
  }
  virtual void information(const std::string& text) {
    if (enabled_) internalInformation(text);
  }
  virtual void warning(const std::string& text) {
    if (enabled_) internalWarning(text);
  }
  virtual void error(const std::string& text) {
    if (enabled_) internalError(text);
  }
  virtual void multipleLogs(const std::vector<std::pair<std::string, int>>& lines) {
    if (enabled_) internalMultipleLog(lines);
  }

 protected:
  virtual void internalDebug(const std::string& text) = 0;
  virtual void internalInformation(const std::string& text) = 0;
  virtual void internalWarning(const std::string& text) = 0;
  virtual void internalError(const std::string& text) = 0;
  virtual void internalMultipleLog(const std::vector<std::pair<std::string, int>>& lines) = 0;

  // Gives subclasses the logger, whose pointer is private.
  Poco::Logger& pocoLogger() const { return *logger_; }

 private:
  Poco::Logger* logger_;  // not owned
  bool enabled_;
};
