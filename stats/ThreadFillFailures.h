#pragma once

#include <string>

#include "platform/ConcurrentSet.h"
#include "stats/JvmFacts.h"

// The warning for a live thread whose name, state or state name could not
// be read while the threads were counted or listed. The JVM metrics report
// and the per-hit snapshot each keep one: a calling thread logs at most one
// such warning for the agent's lifetime, since the thread that failed to be
// read once usually fails again on every later report or hit.
class ThreadFillFailures {
 public:
  // prefix: the component's tag ("Dazorir: "); collectionId: the set's
  // statistics id.
  ThreadFillFailures(int collectionId, std::string prefix);

  // Logs the warning for thread (a failed ThreadFacts) unless the calling
  // thread already logged one; whether it logged.
  bool handle(const JvmFacts::ThreadFacts& thread);

  // The integer ids of the calling threads that logged.
  ConcurrentSet<long long>& reportedThreads() { return reportedThreads_; }

 private:
  ConcurrentSet<long long> reportedThreads_;
  std::string prefix_;
};
