#include "config/AgentSettingsManager.h"

#include <exception>

#include "config/AgentOptions.h"
#include "config/AgentPaths.h"
#include "config/EnvOptions.h"
#include "config/EnvPaths.h"
#include "config/GlobalSettings.h"
#include "config/LayeredSettingsLoad.h"
#include "config/SettingsUpdateHelper.h"
#include "config/java/JVMOptions.h"
#include "platform/IPCLock.h"
#include "platform/StdException.h"
#include "platform/UserLogger.h"

namespace {

std::unique_ptr<IPCLock> backendLock(const char* name) {
  const EnvPaths* backend = AgentPaths::backendEnv();
  if (backend == nullptr) throw StdException(std::string("Failed creating file lock : ") + name);
  return std::make_unique<IPCLock>(backend->locks().string(), name, false);
}

// Runs a load, reporting what escapes it as the load's failure: the loads
// run inside the JVM's load entry point, which must never see an exception.
template <class Load>
bool guarded(Load load) {
  std::string what = "unknown error";
  try {
    return load();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    UserLogger::error("Failed to load agent settings: " + what);
  } catch (...) {
  }
  return false;
}

}  // namespace

AgentSettingsManager::AgentSettingsManager(AgentSettings* parent)
    : AgentSettings(parent, LAYER_ID), settingsLock_(backendLock(SETTINGS_LOCK)), useUserLog_(true) {}

AgentSettingsManager::~AgentSettingsManager() = default;

void AgentSettingsManager::init(const std::string& options) {
  EnvOptions::initialize();
  JVMOptions::initialize();
  AgentOptions::initialize(options);
}

std::unique_ptr<AgentSettingsYaml> AgentSettingsManager::loadEnvironments(const EnvPaths& userEnv,
                                                                          const EnvPaths& sharedEnv,
                                                                          const EnvPaths& backendEnv,
                                                                          IPCLock& backendLock,
                                                                          bool useUserLog) {
  // The lower files are read even when the user file overrides them, so a
  // malformed one is still reported and still fails the load. The backend
  // file is not seeded: a missing one reads as empty.
  return LayeredSettingsLoad<AgentSettingsYaml>(
             "agent settings", [](const std::string& text) { UserLogger::error(text); }, &backendLock,
             LOCK_TIMEOUT_MS)
      .makeWith([useUserLog](const EnvPaths& environment) {
        return std::make_unique<AgentSettingsYaml>(environment, useUserLog);
      })
      .load(userEnv, &sharedEnv, backendEnv);
}

std::unique_ptr<AgentSettingsYaml> AgentSettingsManager::loadFromAgentPaths(IPCLock& backendLock,
                                                                            bool useUserLog) {
  const EnvPaths* user = AgentPaths::userEnv();
  const EnvPaths* shared = AgentPaths::sharedEnv();
  const EnvPaths* backend = AgentPaths::backendEnv();
  if (user == nullptr || shared == nullptr || backend == nullptr) {
    UserLogger::error("Failed to load agent settings: the configuration environments are not set up.");
    return nullptr;
  }
  return loadEnvironments(*user, *shared, *backend, backendLock, useUserLog);
}

std::unique_ptr<AgentSettingsYaml>& AgentSettingsManager::readAtConfiguration() {
  // Never destroyed, like the configuration it belongs to.
  static auto* kept = new std::unique_ptr<AgentSettingsYaml>();
  return *kept;
}

bool AgentSettingsManager::load(Map& out) {
  return guarded([&out] {
    readAtConfiguration().reset();
    std::unique_ptr<IPCLock> lock = backendLock(TEMP_SETTINGS_LOCK);
    std::unique_ptr<AgentSettingsYaml> merged = loadFromAgentPaths(*lock, true);
    if (!merged) return false;
    out = merged->settingsMap();
    readAtConfiguration() = std::move(merged);
    return true;
  });
}

bool AgentSettingsManager::load() {
  return guarded([this] {
    AgentSettings::init();
    // Read moments ago, on this same thread, while the configuration was
    // built: reading every file again doubled the start-up's cost.
    std::unique_ptr<AgentSettingsYaml> merged = std::move(readAtConfiguration());
    if (!merged) merged = loadFromAgentPaths(*settingsLock_, useUserLog_);
    if (!merged) return false;
    merged_ = std::move(merged);
    loadGlobalSettings();
    SettingsUpdateHelper::settingsInitialized(SettingsUpdateHelper::AGENT_SETTINGS);
    return true;
  });
}

void AgentSettingsManager::loadGlobalSettings() {
  GlobalSettings& settings = GlobalSettings::instance();
  settings.loadSettings(EnvOptions::options(), GlobalSettings::ENVIRONMENT_LEVEL);
  settings.loadSettings(JVMOptions::jvmProperties(), GlobalSettings::PROPERTIES_LEVEL);
  settings.loadSettings(AgentOptions::options(), GlobalSettings::PROPERTIES_LEVEL);
  settings.loadSettings(merged_ ? merged_->settingsMap() : Map(), GlobalSettings::YAML_LEVEL);
}

const AgentSettingsManager::Map& AgentSettingsManager::yamlSettingsMap() const {
  static const Map* const empty = new Map();
  return merged_ ? merged_->settingsMap() : *empty;
}
