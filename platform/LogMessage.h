#pragma once

#include <cstdint>
#include <string>

// A message for the collector's view of the agent (not for the agent log),
// batched per target by the application.
class LogMessage {
 public:
  // 0 is the service target; any other value the backend target.
  enum Target : int32_t { Service = 0, Backend = 1 };
  enum Level : int32_t { Debug = 0, Information = 1, Warning = 2, Error = 3, Fatal = 4 };

  LogMessage(Target target, Level level, const std::string& message)
      : target_(target), level_(level), message_(message) {}
  LogMessage(Target target, Level level, const std::string& message, const std::string& adminSubject)
      : target_(target), level_(level), message_(message), adminSubject_(adminSubject) {}

  Target target() const { return target_; }
  Level level() const { return level_; }
  const std::string& message() const { return message_; }
  const std::string& adminSubject() const { return adminSubject_; }

 private:
  Target target_;
  Level level_;
  std::string message_;
  std::string adminSubject_;
};
