#include "hits/DuzaraCensorManager.h"

#include <exception>
#include <filesystem>

#include "config/AgentPaths.h"
#include "config/EnvPaths.h"
#include "config/LayeredSettingsLoad.h"
#include "config/SettingsUpdateHelper.h"
#include "config/java/JVMPropertyCensor.h"
#include "hits/RecordingStateManager.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/MethodCache.h"
#include "platform/ApplicationServices.h"
#include "platform/IPCLock.h"
#include "platform/IPCScopedLock.h"
#include "platform/MirvaneLogger.h"
#include "platform/UserLogger.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace fs = std::filesystem;

namespace {

std::atomic<DuzaraCensorManager*> installedManager{nullptr};

DuzaraCensorManager::Environments agentEnvironments(std::string resourcesDir) {
  DuzaraCensorManager::Environments environments;
  environments.user = AgentPaths::userEnv();
  environments.shared = AgentPaths::sharedEnv();
  environments.backend = AgentPaths::backendEnv();
  environments.resourcesDir = std::move(resourcesDir);
  return environments;
}

}  // namespace

DuzaraCensorManager::DuzaraCensorManager(std::string resourcesDir)
    : DuzaraCensorManager(agentEnvironments(resourcesDir), nullptr) {
  agentResourcesDir_ = std::move(resourcesDir);
  fromAgentPaths_ = true;
}

DuzaraCensorManager::DuzaraCensorManager(const Environments& environments, RecordingStateManager* recording)
    : environments_(environments), censor_(std::make_shared<Censor>()), recording_(recording) {
  createLock();
}

void DuzaraCensorManager::createLock() {
  // Without a backend environment (unit tests of other parts) there is no
  // lock, and load() fails.
  if (lock_ || environments_.backend == nullptr) return;
  try {
    lock_.reset(new IPCLock(environments_.backend->locks().string(), LOCK_FILE, false));
  } catch (...) {
  }
}

DuzaraCensorManager::~DuzaraCensorManager() {
  DuzaraCensorManager* self = this;
  installedManager.compare_exchange_strong(self, nullptr);
}

DuzaraCensorManager* DuzaraCensorManager::installed() {
  return installedManager.load(std::memory_order_acquire);
}

void DuzaraCensorManager::install(DuzaraCensorManager* manager) {
  installedManager.store(manager, std::memory_order_release);
}

void DuzaraCensorManager::logError(const std::string& text) const {
  try {
    ApplicationServices::logger().error(text);
  } catch (...) {
  }
}

// ----------------------------------------------------------------- loading

bool DuzaraCensorManager::load() {
  try {
    return loadSettings();
  } catch (const std::exception& e) {
    logError(std::string("Failed to load data redaction settings: ") + e.what());
  } catch (...) {
    logError("Failed to load data redaction settings.");
  }
  return false;
}

bool DuzaraCensorManager::loadSettings() {
  // The agent's environments may be set up after the manager was made.
  if (fromAgentPaths_ && environments_.user == nullptr) {
    environments_ = agentEnvironments(agentResourcesDir_);
    createLock();
  }
  if (environments_.user == nullptr || environments_.backend == nullptr) {
    logError("Failed to load data redaction settings: the configuration environments are not set up.");
    return false;
  }
  // The user and shared layers stay: a collector update merges its backend
  // layer under them.
  std::unique_ptr<CensorSettings> local;
  LayeredSettingsLoad<CensorSettings> layers(
      "data redaction settings", [this](const std::string& text) { logError(text); }, lock_.get(),
      LOCK_TIMEOUT_MS);
  layers.seedFrom<Zuvivu::PDuzaraSettings>(
      environments_.resourcesDir, DEFAULT_FILE, [this](const Zuvivu::PDuzaraSettings& message) {
        return std::make_unique<CensorSettings>(*environments_.backend, message);
      });
  // The shipped defaults hold whatever the layers say: a collector that
  // pushed less (or nothing), a backend file it wrote, an "override" above
  // them. So they are read at every start, not only to seed the backend.
  std::unique_ptr<CensorSettings> floor = layers.delivered();
  if (!floor) return false;
  std::unique_ptr<CensorSettings> merged =
      layers.load(*environments_.user, environments_.shared, *environments_.backend, &local);
  if (!merged) return false;
  merged->include(*floor);
  // Their files' patterns that cannot work were told as they were read; the
  // collector sends the backend file's again at registration.
  markBrokenPatterns(*merged, false);
  std::shared_ptr<CensorSettings> effective(std::move(merged));

  localSettings_ = std::move(local);
  floor_ = std::move(floor);
  // Before any hit is recorded: no hit lock needed.
  std::atomic_store(&settings_, std::shared_ptr<const CensorSettings>(effective));
  censor_->update(effective);
  SettingsUpdateHelper::settingsInitialized(SettingsUpdateHelper::DUZARA);
  return true;
}

// --------------------------------------------------------------- updating

void DuzaraCensorManager::update(const Zuvivu::PDuzaraSettings& message) {
  try {
    if (!localSettings_ || !floor_ || environments_.backend == nullptr) {
      logError("Data redaction settings update ignored: the settings were never loaded.");
      return;
    }
    std::shared_ptr<CensorSettings> effective = std::make_shared<CensorSettings>(*localSettings_);
    CensorSettings collector(*environments_.backend, message);
    // A user or shared "override" keeps the collector's layer out; it is still
    // saved for the next start-up.
    effective->merge(collector);
    effective->include(*floor_);
    // The censor fails closed on a pattern that cannot work, masking every
    // text the patterns check: without a line the person running the JVM
    // sees only masks and cannot tell why. One kept out by an "override"
    // masks nothing and is not told.
    markBrokenPatterns(*effective, true);
    if (lock_) {
      IPCScopedLock scope(*lock_);
      collector.save();
    } else {
      collector.save();
    }
    publish(effective);
  } catch (const std::exception& e) {
    logError(std::string("Failed to update data redaction settings: ") + e.what());
  } catch (...) {
    logError("Failed to update data redaction settings.");
  }
}

void DuzaraCensorManager::markBrokenPatterns(const CensorSettings& settings, bool tell) {
  for (const PatternInfo& pattern : settings.patterns()) {
    if (pattern.problem.empty()) continue;
    {
      std::lock_guard<std::mutex> guard(toldLock_);
      if (!toldBroken_.emplace(pattern.name, pattern.regexText).second) continue;
    }
    if (!tell) continue;
    try {
      UserLogger::warn(
          CensorSettings::brokenPatternLine(pattern.name, pattern.regexText, std::string(), pattern.problem));
    } catch (...) {
    }
  }
}

void DuzaraCensorManager::publish(std::shared_ptr<const CensorSettings> settings) {
  std::unique_ptr<RecordingLock::Exclusive> writer;
  if (recording_ != nullptr)
    writer.reset(new RecordingLock::Exclusive(recording_->getLock(), "a redaction update"));
  std::atomic_store(&settings_, settings);
  censor_->update(settings);
  clearRelevantCaches();
}

void DuzaraCensorManager::clearRelevantCaches() {
  ClassCache::invalidateCache();
  MethodCache::invalidateCache();
}

// ------------------------------------------------------------- predicates

bool DuzaraCensorManager::shouldCensorIdentifier(const std::string& name) const {
  const std::shared_ptr<const CensorSettings> current = settings();
  return current && current->shouldCensorIdentifier(name);
}

bool DuzaraCensorManager::shouldCensorMapKey(const std::string& key) const {
  const std::shared_ptr<const CensorSettings> current = settings();
  return current && current->shouldCensorMapKey(key);
}

uint16_t DuzaraCensorManager::shouldCensorClass(const std::string& name) const {
  const std::shared_ptr<const CensorSettings> current = settings();
  return current ? current->shouldCensorClass(name) : CensorSettings::CLASS_NOT_CENSORED;
}

void DuzaraCensorManager::hideSecrets(const std::vector<std::string>& values) {
  censor_->hideSecrets(std::make_shared<const SecretValues>(values));
}

bool DuzaraCensorManager::shouldCensorJVMProperty(const std::string& name) {
  return JVMPropertyCensor::shouldCensorJVMProperty(name);
}
