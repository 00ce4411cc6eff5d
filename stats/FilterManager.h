#pragma once

#include <memory>
#include <string>

#include "jvm/Callbacks.h"
#include "stats/NameParts.h"

class EnvPaths;
class FilterSettings;
class IPCLock;
namespace AppSettings {
class PFiltersSettings;
}
namespace Zor {
class Class;
}

// Answers for a class name the questions the whole agent asks: is it user
// code (in filter), is it explicitly excluded from user code, is it banned
// (never touched: generated proxies and accessors, JVM internals, scripting
// classes, other monitoring agents, the agent itself). Relevant means in
// filter, not excluded and not banned.
//
// The ban lists are filled at construction and by setUnbannedSettings, the
// filter settings installed once by load(), all before any class is tested;
// from then on the tests only read and run on any JVM thread without a lock.
class FilterManager : public Zor::InFilterCallback {
 public:
  // The environments the filters come from; each must outlive the manager.
  struct Environments {
    const EnvPaths* user = nullptr;
    // May be null: then only the user and backend files count.
    const EnvPaths* shared = nullptr;
    const EnvPaths* backend = nullptr;
    // Where "filters.proto.default" lies.
    std::string resourcesDir;
  };

  static constexpr const char* LOCK_FILE = "filters.lock";
  static constexpr const char* DEFAULT_FILTERS_FILE = "filters.proto.default";
  // How long a load waits for another agent to release the backend lock.
  static constexpr long LOCK_TIMEOUT_MS = 1000;

  // The agent's environments, the running JVM's major version and the
  // agent's platform type.
  FilterManager();
  // Throws the lock's StdException when "filters.lock" cannot be created in
  // the backend environment's "locks" folder. Without a backend there is no
  // lock and load() fails.
  FilterManager(const Environments& environments, int javaMajorVersion, int platformType);
  ~FilterManager() override;
  FilterManager(const FilterManager&) = delete;
  FilterManager& operator=(const FilterManager&) = delete;

  // Builds the merged filter settings of the user, shared and backend
  // environments (seeding the backend file from the resources' default when
  // it is missing) and installs them. False after an error line; nothing is
  // installed then. Never throws. Once, at start-up.
  bool load();
  // Writes the collector's filters text as the backend "filters.yaml" for the
  // next start; the settings in use stay. False after an error line.
  bool updateForNextRun(const AppSettings::PFiltersSettings& message);

  bool hasFilters() const;
  bool testInFilter(const std::string& name) const;
  bool testInFilter(Zor::Class& cls) const;
  bool testInFilterInternal(Zor::Class& cls) const;
  bool testExFilter(const std::string& name) const;
  bool isBanned(const std::string& name) const;
  bool testIsRelevant(const std::string& name) const;
  bool testIsRelevant(Zor::Class& cls) const;
  // The JVM layer's in-filter question: banned when `banned` is true,
  // relevant otherwise.
  bool operator()(const std::string& className, bool banned) override;

  // Prefixes that are never banned: a comma-separated list (items trimmed,
  // empty ones dropped) taken as written, so packages are given with '/'.
  void setUnbannedSettings(const std::string& unbannedPackages, bool unbanProxies);

  const FilterSettings* settings() const { return settings_.get(); }
  // Tests of other parts: filter settings of their own in place of load().
  void useSettingsForTests(std::unique_ptr<FilterSettings> settings);

 private:
  void fillPredefinedBanLists(int javaMajorVersion, int platformType);
  bool loadSettings();
  void logError(const std::string& text) const;

  std::unique_ptr<FilterSettings> settings_;
  std::unique_ptr<IPCLock> lock_;
  // What starts a banned name, occurs in one, or starts its simple name
  // (after the last '/'); what starts a name never banned.
  NameParts bannedStarts_;
  NameParts bannedInfixes_;
  NameParts bannedSimpleStarts_;
  NameParts unbannedStarts_;
  bool unbanProxies_;
  Environments environments_;
  int platformType_;
};
