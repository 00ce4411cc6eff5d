#pragma once

#include <map>
#include <string>

#include <yaml-cpp/yaml.h>

#include "config/ConfigurableObject.h"

class EnvPaths;

// The "settings.yaml" of one configuration environment: configuration keys
// with their values under "legacy", and under "strategy" whether the next,
// lower environment is consulted ("extend", the default) or not
// ("override"). One thread at a time uses an instance; the environment must
// outlive it.
class AgentSettingsYaml {
 public:
  using Map = std::map<std::string, std::string>;

  AgentSettingsYaml(const EnvPaths& environment, bool useUserLog);

  // Reads the file, adding its keys to this object's map (a fresh object
  // holds only the file's keys). A missing file is an empty one
  // with strategy "extend". False, after an error line, when the file cannot
  // be parsed, its "legacy" section is not a sequence, its strategy is
  // neither name, or a value has a shape that is not text. Never throws.
  bool load();
  // Adds the keys of root[section], a sequence whose items are either a key
  // (added with the empty value unless present) or a map of key: value pairs
  // (each set, so a later pair of the file wins; no value reads "null").
  // Other items are skipped with one error line. False, after an error line,
  // when the section is a scalar or a map. A value or key that is not a
  // scalar makes yaml-cpp throw; load() catches that.
  bool fillSettings(const YAML::Node& root, const std::string& section);
  // Fills the keys this map lacks from `lower` and takes lower's strategy,
  // so a lower "override" stops the environments below it. Does nothing when
  // this file says "override".
  bool merge(const AgentSettingsYaml& lower);
  // Writes the map and the strategy back to the file; false when the file
  // cannot be opened.
  bool save();

  const Map& settingsMap() const { return settings_; }
  bool extend() const { return extend_; }
  std::string configFile() const { return file_.configFile(); }

 private:
  bool readStrategy(const YAML::Node& root);

  ConfigurableObject file_;
  Map settings_;
  bool extend_;
};
