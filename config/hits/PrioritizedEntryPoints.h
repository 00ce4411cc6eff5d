#pragma once

#include <ostream>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "config/ConfigurableObject.h"

class EnvPaths;
namespace Agent {
class PInternalPrioritizedEntryPoints;
}

// The entry points of one environment's "entry-points.yaml": prioritized and
// deprioritized classes and packages in internal form ("/" separated), and
// whether lower environments are merged in ("strategy": "extend", the
// default, or "override").
class PrioritizedEntryPoints {
 public:
  using Names = std::set<std::string>;

  // Empty sets, extending.
  explicit PrioritizedEntryPoints(const EnvPaths& environment);
  // The collector's entry points, taken as they come (only ever written to
  // the file), extending.
  PrioritizedEntryPoints(const EnvPaths& environment, const Agent::PInternalPrioritizedEntryPoints& message);
  // Copies of the sets, overriding: what the settings keys give.
  PrioritizedEntryPoints(const EnvPaths& environment, Names prioritizedClasses, Names prioritizedPackages,
                         Names deprioritizedClasses, Names deprioritizedPackages);

  // Reads the file: a missing file is empty and extending. False (after an
  // error line) for a malformed file, a section that is neither a sequence
  // nor null, or an unknown strategy. Never throws.
  bool load();
  // Adds the entries of a sequence under section[key] to names, each with the
  // suffix and in internal form; other items are skipped with one error line.
  bool fill(const YAML::Node& section, const std::string& key, const std::string& label,
            const std::string& suffix, Names& names);
  // Adds lower's entries and takes its strategy, unless this one overrides.
  bool merge(const PrioritizedEntryPoints& lower);
  // Writes the file in the form load() reads back; false when it could not
  // be written.
  bool save();
  // The YAML text that save() writes.
  std::string toYaml() const;

  const Names& prioritizedClasses() const { return prioritizedClasses_; }
  const Names& prioritizedPackages() const { return prioritizedPackages_; }
  const Names& deprioritizedClasses() const { return deprioritizedClasses_; }
  const Names& deprioritizedPackages() const { return deprioritizedPackages_; }
  bool extend() const { return extend_; }
  std::string path() const { return file_.configFile(); }

 private:
  bool loadSections();
  bool loadSection(const YAML::Node& root, const std::string& name, Names& classes, Names& packages);
  void logError(const std::string& detail) const;
  static void write(YAML::Emitter& out, const std::string& key, const Names& names);

  ConfigurableObject file_;
  Names prioritizedClasses_;
  Names prioritizedPackages_;
  Names deprioritizedClasses_;
  Names deprioritizedPackages_;
  bool extend_;
};
