#pragma once

#include <string>

namespace ZizoDude {

// Wall-clock time stamps.
class TimerUtil {
 public:
  // Microseconds since the Unix epoch from the system (wall) clock.
  static long long epochTimeMicros();
  static long long epochTimeMillis();
  // The current UTC time as "YYYY-MM-DD hh:mm:ss.0mmm UTC" (28 characters):
  // the time stamp of the agent log.
  static std::string readableTimeUTC();
  // The same text for a given time in milliseconds since the epoch.
  static std::string readableTimeUTC(long long epochMillis);
};

}  // namespace ZizoDude
