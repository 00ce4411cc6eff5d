#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The agent's first and last words in a process: at load it announces the
// agent, builds the configuration and checks the JVM; at unload it announces
// the unload and closes the user log. Each acts once per process.
class AgentValidator {
 public:
  // True when the agent may start: the first call in the process, no
  // application object yet, the configuration built and a supported JVM.
  // A later call, or one while the application exists, returns false
  // without a word. Never throws.
  static bool validate(const std::string& options);
  // "Varneth Agent unloaded." and the user log closed, on the first call
  // only; true then, false on every later call. Never throws.
  static bool invalidate();

  static std::atomic<int32_t> loadedCounter;
  static std::atomic<int32_t> unloadedCounter;
};
