#pragma once

#include <cstdint>
#include <string>

namespace Zor {

class Class;

// Times named scopes of the class-load path. An outermost scope (with an
// origin) switches timing on for the thread; nested scopes are timed only
// inside one. Each active scope reports "name,microseconds,origin[,extra]"
// to the collector's view of the agent, never to the agent log.
class TimeDebugger {
 public:
  explicit TimeDebugger(const char* name);
  TimeDebugger(const char* name, int origin);
  ~TimeDebugger();
  TimeDebugger(const TimeDebugger&) = delete;
  TimeDebugger& operator=(const TimeDebugger&) = delete;

  void addClassName(Class& cls);
  void addData(const std::string& data);
  bool active() const { return origin_ != 0; }

  static bool getFromTls(int& out);
  static void setToTls(int origin);

  // Written once by the agent core right after its initialisation.
  static bool _timersModeIsOn;

 private:
  int64_t start_;
  const char* name_;
  std::string extra_;
  int32_t origin_;
  bool ownsOrigin_;
};

}  // namespace Zor
