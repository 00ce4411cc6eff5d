#pragma once

// The capture engine's periodic log: running totals of the time the agent
// spends in class loading and class transformation, written to the agent
// log as one "ROZ-PL: " line each time the worker thread asks. The totals
// only grow, so each line gives the sums since the agent started.

#include <cstdint>

namespace Zor {
class Context;
class Thread;
}  // namespace Zor

class RozPeriodicLogger {
 public:
  // Milliseconds spent in one run of the class-file load hook.
  static void onBytesLoaded(unsigned long long ms);
  // Milliseconds spent handling one class-prepare event.
  static void classPrepare(unsigned long long ms);
  // Moves the thread's four transformation counters into the totals and
  // sets them to 0 on the thread, so that the periodic line and the
  // thread-end handler never count the same work twice.
  static void updateThread(Zor::Thread& thread);
  // Folds in every live thread and writes the line.
  static void log(Zor::Context* context);

 private:
  static unsigned long long _timeInOnBytesLoaded;
  static unsigned long long _timeInClassPrepare;
  static int64_t _timeSpendTransforming;
  static int64_t _timeSpendTransforming3rdParty;
  static int32_t _totalClasses;
  static int32_t _classesInFilter;
};
