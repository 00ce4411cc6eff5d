#pragma once

#include <map>
#include <set>
#include <string>

// The logging frameworks whose loggers the agent knows by class. Two tables,
// built when the library loads and only read afterwards, from any thread:
//  - frameworks: a short, lower-case framework key to the internal names
//    ("/"-separated) of that framework's logger classes;
//  - providerNames: the internal name of a logger's dispatch class to the
//    provider name a captured log event carries. The last three rows name
//    loggers of the .NET flavour and never match a JVM class.
class LoggerFrameworks {
 public:
  using Table = std::map<std::string, std::set<std::string>>;
  using Names = std::map<std::string, std::string>;

  // Built on the first call (under the guard of local statics) and kept
  // until the process ends; safe to call from other static initialisers.
  static const Table& createMap();

  // A copy made by this unit's static initialisation. Readers that may run
  // before it (other static initialisers) use createMap().
  static const Table frameworks;

  // Built like createMap().
  static const Names& initProviderNames();
  // Made after frameworks by the same static initialisation.
  static const Names providerNames;
};
