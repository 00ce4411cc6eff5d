#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/EnvPaths.h"

// Where the agent is installed, and its three configuration environments:
// user (the user.env key, else ~/.kavrin; it also holds logs and caches),
// shared (the shared.env key, else "shared" in the agent home) and backend
// ("backend" in the user environment, for settings from the collector).
// Written once by initialize, on the load entry point's thread; read-only
// afterwards.
class AgentPaths {
 public:
  // The stem of the loader library, whose folder is the agent's folder.
  static constexpr const char* LOADER_LIBRARY = "Quenta";

  // Finds the agent's folders and sets up the environments; false (after
  // telling the user) when the agent's folder is unknown or the user or
  // backend environment cannot be set up.
  static bool initialize();

  static std::string agentDir();
  static std::string mirvaneHome();
  static std::string loggingDir();
  static std::string resourcesDir();
  static std::string defaultResourcesDir();
  static std::string logPath();
  static std::string rtSupPath();
  static std::string experimentalClassesDir();
  static std::string dumpsDir();
  // Null before initialize created them.
  static const EnvPaths* userEnv();
  static const EnvPaths* sharedEnv();
  static const EnvPaths* backendEnv();

  // Writes the lines kept for the agent log, in order, as information lines.
  static void writeLogMessages();

 private:
  struct State;
  static State& state();
  static bool initializeEnvironments();
  static void initializeDirs();
  static std::string readResourcesPath();
};
