#pragma once

// The process-wide counters of the JVM layer: threads seen by the layer,
// threads the agent attached, and the fixed-frame-list calls of the frame
// natives. Lock-free; read for the agent's periodic log lines.

#include <atomic>
#include <cstdint>
#include <string>

namespace Zor {
namespace VM {

extern std::atomic<int32_t> _numberOfCurrentThreads;
extern std::atomic<int32_t> _numberOfStartedThreads;
extern std::atomic<int32_t> _numberOfMirvaneThreads;
extern std::atomic<int32_t> _frameCallsCounter;
extern std::atomic<int32_t> _hitStatsCallsCounter;

class Counters {
 public:
  static void incrementNumberOfThreads();
  static void decrementNumberOfCurrentThreads();
  static void incrementNumberOfMirvaneThreads();
  static void incrementHsFFL();
  static void incrementFrFFL();
  // "AT: <current>, TS: <started>, MTS: <attached by the agent>".
  static std::string threadsCountersToString();
  // "fFL: F: <frame calls>, HS: <hit-stats calls>".
  static std::string fflStatToString();
  static std::string translateFflReasonToString(int reason);
};

}  // namespace VM
}  // namespace Zor
