#pragma once

#include <set>
#include <string>

namespace Zor {
class Configuration;
}

// The exception classes the user asks the agent to ignore (the capture
// engine's "roz-ignored-exceptions"), handed to the agent's Java side through
// the JVM layer's configuration. The native hit path does not consult it.
// Filled once, on the thread that initialises the agent.
class IgnoredExceptionsManager {
 public:
  IgnoredExceptionsManager() = default;

  // Reads the setting, adds its classes in internal form and publishes the
  // whole set to the JVM layer's configuration.
  void addIgnoredExceptionsFromArgs();
  // The same, publishing to the given configuration.
  void addIgnoredExceptionsFromArgs(Zor::Configuration& configuration);

  // Every entry in set order, each followed by ",": "a/B,c/D,"; "" when empty.
  std::string exportAsString() const;
  bool hasIgnoredExceptions() const { return !ignored_.empty(); }
  const std::set<std::string>& ignoredExceptions() const { return ignored_; }

 private:
  std::set<std::string> ignored_;
};
