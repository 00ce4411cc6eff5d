#pragma once

#include <atomic>
#include <string>

// What the loggers of this layer need of the agent's configuration and of its
// folders. Both are owned by the configuration layer above this one, which
// installs its answers when the agent library loads; this layer must not
// depend on it. Without an installed provider (programs and tests that link
// this layer alone) the answers are those of an empty configuration.
class LoggingConfiguration {
 public:
  virtual ~LoggingConfiguration() = default;

  // Whether the user-facing lines stay silent (empty configuration: true).
  virtual bool noUserLogging() const = 0;
  // The configured agent log file, or "" (empty configuration: "").
  virtual std::string logFile() const = 0;
  // The folder of the agent log files, or "" before the folders are known.
  virtual std::string loggingDir() const = 0;
  // Writes the lines kept for the agent log before it existed.
  virtual void writeLogMessages() const = 0;

  // Makes `provider` (never destroyed while installed) the answer of
  // current(); nullptr restores the empty configuration.
  static void install(const LoggingConfiguration* provider);
  static const LoggingConfiguration& current();

 private:
  static std::atomic<const LoggingConfiguration*> installed_;
};
