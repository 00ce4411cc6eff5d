#pragma once

#include <atomic>
#include <string>

// The one user line for a collector that fails on its side (HTTP 5xx). Such
// a collector takes no message, and the agent's log alone said so: the person
// running the JVM saw nothing at all.
class ServerErrorNotice {
 public:
  // Called with the HTTP status of each reply whose transfer completed; the
  // first 5xx of the process writes the line (a user error line and an agent
  // log warning). Thread-safe.
  static void replied(int httpStatus);
  // The line for a status.
  static std::string line(int httpStatus);
  // A process that starts its transport again (tests).
  static void reset() { told_.store(false); }

 private:
  static std::atomic<bool> told_;
};
