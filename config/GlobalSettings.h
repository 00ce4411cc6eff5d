#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/SettingDeclarations.h"
#include "config/SettingsStorage.h"

class MirvaneLogger;
namespace App {
class PAgentSettings;
}

// The process-wide registry of typed, declared settings. Components declare
// their settings while the application object is built (add<T>), the loaders
// then feed it key/value maps with a source level, and every part of the
// agent reads the values with find<T>. A value never replaces one that came
// from a higher source level:
//   0 the declared default, 1 "settings.yaml", 2 environment options,
//   3 JVM system properties and agent options, 4 reserved.
//
// The value types, in load order: bool, int, long long, unsigned int,
// unsigned long long, float, double, std::string. An id means something only
// together with its type.
class GlobalSettings {
 public:
  using KeyMap = std::map<std::string, std::string>;

  static constexpr int DEFAULT_LEVEL = 0;
  static constexpr int YAML_LEVEL = 1;
  static constexpr int ENVIRONMENT_LEVEL = 2;
  static constexpr int PROPERTIES_LEVEL = 3;

  // Made on the first call (safely under concurrent first calls) and kept
  // until the process ends.
  static GlobalSettings& instance();

  // Enters a built Setting and gives its id within type T, or -1. The
  // registry takes the Setting in every case: a refused one is deleted.
  // Refused: no Setting, a full type (64 slots), a name that is already
  // declared, or a key that already sets another setting of type T.
  // Declarations run on one thread before any load or look-up.
  template <class T>
  static int add(Setting* setting);

  // The current value of setting `id` of type T. While the setting's
  // validation predicate yields false, its fallback. The predicate runs at
  // most once per registry version. An id that add<T> did not give answers
  // the type's zero value (false, 0, empty text).
  template <class T>
  static T find(int id);

  // Loads a key/value map at a source level into every type, then counts a
  // new version. Keys must match declared keys exactly; others are passed
  // over. An empty value stands for the set action of the key's setting.
  void loadSettings(const KeyMap& map, int level);
  template <class T>
  void loadSettings(const KeyMap& map, int level);

  // One information message: "Agent Settings:" and a line for each setting
  // whose stored value differs from its default text (every setting when
  // `all`).
  void profile(MirvaneLogger& logger, bool all);
  // The help listing on standard output.
  void printHelp(bool all);
  // Loads the fields present in the collector's agent settings as keys
  // "kavrin.quenta." + the field name with "_" turned into ".".
  void fillFromProto(const App::PAgentSettings& settings, int level);

  uint32_t currentVersion() const { return version.load(std::memory_order_acquire); }
  // The registered settings in their sorted order.
  const std::set<Setting*, SettingSorter>& registered() const { return settings; }

  // Forgets every setting and value and starts the version again, for a
  // process that declares its settings anew (tests). Nothing may read the
  // registry meanwhile.
  void reset();

 private:
  GlobalSettings() = default;
  ~GlobalSettings();
  GlobalSettings(const GlobalSettings&) = delete;
  GlobalSettings& operator=(const GlobalSettings&) = delete;

  // Whether the setting's predicate holds at the current version, running it
  // when the version moved on since its last run.
  bool validated(Setting& setting);

  std::set<Setting*, SettingSorter> settings;
  std::map<std::string, Setting*> settingsByName;
  std::atomic<uint32_t> version{0};
};

// Takes the set action of the first setting, in sorted order, that has a
// property with the key; later settings are ignored.
class FindSetAction {
 public:
  explicit FindSetAction(const std::string& key) : key_(key), found_(false) {}
  void operator()(const Setting& setting);
  bool found() const { return found_; }
  const std::string& setAction() const { return setAction_; }

 private:
  std::string key_;
  bool found_;
  std::string setAction_;
};

// Collects the profile lines of the settings it is applied to.
class ProfileSetting {
 public:
  ProfileSetting(MirvaneLogger& logger, bool all);
  void operator()(const Setting& setting);
  // Writes the collected text as one information message.
  void write();
  std::string text() const { return text_.str(); }

 private:
  template <class T>
  void append(const Setting& setting);

  MirvaneLogger& logger_;
  bool all_;
  std::ostringstream text_;
};

// Prints the help lines of the settings it is applied to.
class PrintSettingHelp {
 public:
  explicit PrintSettingHelp(bool all) : all_(all) {}
  void operator()(const Setting& setting) const;

 private:
  bool all_;
};

// ---------------------------------------------------------------------------

template <class T>
int GlobalSettings::add(Setting* setting) {
  if (setting == nullptr) return -1;
  std::unique_ptr<Setting> owned(setting);
  GlobalSettings& self = instance();
  if (self.settingsByName.count(setting->name) != 0 || self.settings.count(setting) != 0) return -1;
  std::vector<std::string> keys;
  for (const Property& property : setting->properties) {
    if (SettingsStorageProxy<T>::hasProperty(property.key)) return -1;
    keys.push_back(property.key);
  }
  int id = SettingsStorageProxy<T>::add(setting->name, keys, setting->defaultValue);
  if (id < 0) return -1;
  self.settings.insert(setting);
  self.settingsByName[setting->name] = owned.release();
  if (setting->validation) SettingsStorageProxy<T>::setValidatedSetting(id, setting);
  return id;
}

template <class T>
T GlobalSettings::find(int id) {
  auto& storage = SettingsStorageProxy<T>::_storage();
  if (id < 0 || id >= storage.size()) return T();
  Setting* setting = SettingsStorageProxy<T>::validatedSetting(id);
  if (setting != nullptr && !instance().validated(*setting)) {
    return SettingsStorageProxy<T>::fromStr(setting->validationFallback);
  }
  return storage.get(id);
}

template <class T>
void GlobalSettings::loadSettings(const KeyMap& map, int level) {
  const auto& propertyToId = SettingsStorageProxy<T>::_propertyToId();
  auto& storage = SettingsStorageProxy<T>::_storage();
  for (const auto& entry : map) {
    auto property = propertyToId.find(entry.first);
    if (property == propertyToId.end()) continue;
    if (!entry.second.empty()) {
      storage.set(property->second, SettingsStorageProxy<T>::fromStr(entry.second), level);
      continue;
    }
    FindSetAction action(entry.first);
    for (const Setting* setting : settings) action(*setting);
    if (action.found())
      storage.set(property->second, SettingsStorageProxy<T>::fromStr(action.setAction()), level);
  }
}
