#pragma once

#include <map>
#include <set>
#include <string>

// The logging frameworks whose loggers the agent knows by class: a short,
// lower-case framework key to the internal names ("/"-separated) of that
// framework's logger classes. Built when the library loads and only read
// afterwards, from any thread.
//
// Only the framework table lives here for now; the table of provider names
// that the log-event capture uses joins it when that capture is built.
class LoggerFrameworks {
 public:
  using Table = std::map<std::string, std::set<std::string>>;

  // Built on the first call (under the guard of local statics) and kept
  // until the process ends; safe to call from other static initialisers.
  static const Table& createMap();

  // A copy made by this unit's static initialisation. Readers that may run
  // before it (other static initialisers) use createMap().
  static const Table frameworks;
};
