#pragma once

#include <atomic>
#include <string>

#include "platform/MirvaneLogger.h"

// The agent log: each line is "[" UTC time " - TID-" thread id (padded to 6)
// " - " level tag "] " text, handed to the Poco logger's channel.
class MirvaneAgentLogger : public MirvaneLogger {
 public:
  explicit MirvaneAgentLogger(Poco::Logger& logger) : MirvaneLogger(logger) {}

  // While on, every error line is also a user line (a warning: the caller
  // says on its own when the error ends the agent's start). The start-up
  // turns it on: the reason for a dormancy, such as the file and section of
  // a malformed configuration file, is an error of the agent log, and the
  // person starting the JVM must see it.
  void errorsAlsoToUserLog(bool on) { errorsToUserLog_.store(on, std::memory_order_relaxed); }

  // The finished line for the calling thread, now.
  static std::string format(const std::string& tag, const std::string& text);
  // The finished line from its parts.
  static std::string format(const std::string& timeStamp, int threadId, const std::string& tag,
                            const std::string& text);

 protected:
  void internalDebug(const std::string& text) override;
  void internalInformation(const std::string& text) override;
  void internalWarning(const std::string& text) override;
  void internalError(const std::string& text) override;
  // Writes nothing.
  void internalMultipleLog(const std::vector<std::pair<std::string, int>>& lines) override;

 private:
  void write(const char* tag, int priority, const std::string& text);

  std::atomic<bool> errorsToUserLog_{false};
};
