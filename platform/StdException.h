#pragma once

#include <exception>
#include <string>

// The agent's plain exception: a message and nothing else. Thrown by the
// utilities and caught at every entry from the JVM.
class StdException : public std::exception {
 public:
  explicit StdException(const char* message) : message_(message ? message : "") {}
  explicit StdException(const std::string& message) : message_(message) {}

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
