#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/AgentSettings.h"
#include "config/AgentSettingsYaml.h"

class EnvPaths;
class IPCLock;

// The settings layer that the application hands to everybody (layer id 4),
// and the reader of the three environments' settings files: user over
// shared over backend, key by key, each file's strategy deciding whether the
// next one counts. The backend environment is shared with other agents on
// the machine, which may write its files, so its file is read only under an
// inter-process lock in its "locks" folder.
class AgentSettingsManager : public AgentSettings {
 public:
  using Map = AgentSettingsYaml::Map;

  static constexpr int LAYER_ID = 4;
  // How long a load waits for another process to release the backend lock.
  static constexpr long LOCK_TIMEOUT_MS = 1000;
  static constexpr const char* SETTINGS_LOCK = "settings.lock";
  static constexpr const char* TEMP_SETTINGS_LOCK = "temp.settings.lock";

  // Creates "settings.lock" in the backend environment's "locks" folder;
  // throws the lock's exception when it cannot be created, or when the
  // environments are not set up.
  explicit AgentSettingsManager(AgentSettings* parent);
  ~AgentSettingsManager() override;

  // Reads the three configuration sources (environment, JVM command line,
  // agent option string), in this order.
  static void init(const std::string& options);
  // The load while the configuration is built: the merged keys of the three
  // settings files into `out`, under "temp.settings.lock". False after an
  // error line (a malformed file, the lock not obtained). Never throws. The
  // merged files are kept for the next settings-time load.
  static bool load(Map& out);

  // The load while the settings are built: this layer from the whole
  // configuration map, then the merged files the configuration-time load
  // kept (each file is read once per start-up), or else the three files
  // read under "settings.lock"; on success keeps the merged file, feeds the
  // settings registry and marks the agent settings in place. Never throws.
  bool load();
  // Feeds the settings registry with the environment options, the JVM
  // properties, the agent options and the merged files, at their levels.
  void loadGlobalSettings();
  // The merged keys of the last successful load(); empty before.
  const Map& yamlSettingsMap() const;
  // Nothing is carried over to the next run.
  void updateForNextRun() {}

  // The three-environment read shared by both loads: null after an error
  // line when a file is malformed or the backend lock is not obtained
  // within LOCK_TIMEOUT_MS.
  static std::unique_ptr<AgentSettingsYaml> loadEnvironments(const EnvPaths& user, const EnvPaths& shared,
                                                             const EnvPaths& backend, IPCLock& backendLock,
                                                             bool useUserLog);

 private:
  static std::unique_ptr<AgentSettingsYaml> loadFromAgentPaths(IPCLock& backendLock, bool useUserLog);
  // What the configuration-time load read, until a settings-time load takes it.
  static std::unique_ptr<AgentSettingsYaml>& readAtConfiguration();

  std::unique_ptr<AgentSettingsYaml> merged_;
  std::unique_ptr<IPCLock> settingsLock_;
  bool useUserLog_;
};
