#pragma once

#include <atomic>
#include <string>

// The one user line for a collector that fails on its side (HTTP 5xx). Such
// a collector takes no message, and the agent's log alone said so: the person
// running the JVM saw nothing at all. A reply over the bound on its size is
// such a failure too, with a user line of its own.
class ServerErrorNotice {
 public:
  // Called with the HTTP status of each reply whose transfer completed; the
  // first 5xx of the process writes the line (a user error line and an agent
  // log warning). Thread-safe.
  static void replied(int httpStatus);
  // The line for a status.
  static std::string line(int httpStatus);
  // Called for each reply cut off at `bound` bytes: its request's path, the
  // size the reply announced (`announced`) or the bytes that had come when
  // it was cut. Each writes an agent log warning; the first of the process
  // also the user warning. Thread-safe.
  static void replyOverBound(const std::string& path, long long size, bool announced, long long bound);
  // The line for a reply over the bound.
  static std::string overBoundLine(const std::string& path, long long size, bool announced, long long bound);
  // A process that starts its transport again (tests).
  static void reset() {
    told_.store(false);
    overBoundTold_.store(false);
  }

 private:
  static std::atomic<bool> told_;
  static std::atomic<bool> overBoundTold_;
};
