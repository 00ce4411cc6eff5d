#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hits/Censor.h"
#include "hits/redaction/CensorSettings.h"
#include "instrumentation/ClassCensor.h"

class EnvPaths;
class IPCLock;
class RecordingStateManager;
namespace Zuvivu {
class PDuzaraSettings;
}

// The agent's data redaction: the effective settings built from the user,
// shared and backend environments (the collector's settings taking the
// backend's place once it sends some) and always holding the shipped
// defaults ("duzara.proto.default"), the censor that applies their
// patterns to finished hits, and the inter-process lock "data-redaction.lock"
// that guards the backend environment's "data-redaction.yaml".
//
// The settings are swapped as a whole. Every reader (the encoders and the
// per-class cache through the predicates, the worker's censor) takes its own
// reference for the length of its call, so a swap never frees settings that
// a reader still uses.
class DuzaraCensorManager : public ClassCensor {
 public:
  struct Environments {
    const EnvPaths* user = nullptr;
    // May be null: then only the user and backend layers count.
    const EnvPaths* shared = nullptr;
    const EnvPaths* backend = nullptr;
    // Where "duzara.proto.default" lies.
    std::string resourcesDir;
  };

  static constexpr const char* DEFAULT_FILE = "duzara.proto.default";
  static constexpr const char* LOCK_FILE = "data-redaction.lock";
  // How long the start-up waits for another agent to release the backend
  // lock.
  static constexpr long LOCK_TIMEOUT_MS = 1000;

  // The agent's environments, with the default file in `resourcesDir`.
  explicit DuzaraCensorManager(std::string resourcesDir);
  // `recording` (may be null): the hits' lock word, taken exclusively for a
  // swap so that no hit being recorded sees two settings.
  DuzaraCensorManager(const Environments& environments, RecordingStateManager* recording);
  ~DuzaraCensorManager() override;
  DuzaraCensorManager(const DuzaraCensorManager&) = delete;
  DuzaraCensorManager& operator=(const DuzaraCensorManager&) = delete;

  // Builds and publishes the effective settings, seeding the backend file
  // from the default one when it is missing. False after an error line;
  // nothing is published then. Never throws. Once, at start-up.
  bool load();
  // Replaces the backend layer with the collector's settings, saves them as
  // the backend file for the next start-up and publishes new effective
  // settings (even when the file could not be written). A pattern of the
  // collector's that cannot work and is in force is told on the user log,
  // once for each name and expression: not again at a later update, nor
  // when the start already told it from the file it was saved in. Never
  // throws.
  void update(const Zuvivu::PDuzaraSettings& message);

  // The secret values of the agent's inputs (AgentConfigurations::
  // secretValues), masked in every hit from now on; once, at start-up,
  // before hits are recorded.
  void hideSecrets(const std::vector<std::string>& values);

  // The censor of finished hits; a holder keeps it while the manager lives.
  std::shared_ptr<const Censor> censor() const { return censor_; }
  // The effective settings; empty before load() succeeded.
  std::shared_ptr<const CensorSettings> settings() const { return std::atomic_load(&settings_); }

  // Forwarded to the effective settings; nothing is redacted before load()
  // succeeded.
  bool shouldCensorIdentifier(const std::string& name) const;
  bool shouldCensorMapKey(const std::string& key) const;
  uint16_t shouldCensorClass(const std::string& name) const override;
  // Whether a JVM property's value is a secret by its name.
  static bool shouldCensorJVMProperty(const std::string& name);
  // Raises the validity counters of the class and method caches.
  static void clearRelevantCaches();

  // The manager the encoders ask (null until the agent installs one).
  static DuzaraCensorManager* installed();
  static void install(DuzaraCensorManager* manager);

  void setRecordingStateManager(RecordingStateManager* recording) { recording_ = recording; }

 private:
  void createLock();
  bool loadSettings();
  void publish(std::shared_ptr<const CensorSettings> settings);
  void logError(const std::string& text) const;
  // Records the patterns of `settings` that cannot work as told; with
  // `tell`, writes the user line of each not told before.
  void markBrokenPatterns(const CensorSettings& settings, bool tell);

  Environments environments_;
  std::shared_ptr<Censor> censor_;
  std::shared_ptr<const CensorSettings> settings_;
  std::unique_ptr<CensorSettings> localSettings_;
  // The shipped defaults, part of every effective settings.
  std::unique_ptr<CensorSettings> floor_;
  std::unique_ptr<IPCLock> lock_;
  std::mutex toldLock_;
  // Name and expression of every pattern that cannot work the person
  // running the JVM was told of.
  std::set<std::pair<std::string, std::string>> toldBroken_;
  RecordingStateManager* recording_;
  // Made with the agent's environments: taken again at load() when they were
  // not set up yet at construction.
  bool fromAgentPaths_ = false;
  std::string agentResourcesDir_;
};
