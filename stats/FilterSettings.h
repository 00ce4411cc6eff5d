#pragma once

#include <map>
#include <ostream>
#include <string>

#include <google/protobuf/repeated_field.h>
#include <yaml-cpp/yaml.h>

#include "config/ConfigurableObject.h"

class EnvPaths;
namespace Agent {
class PFilterSettings;
}

// The class filter of one configuration environment: which classes are the
// application's own code (in filter) and which are explicitly excluded from
// it. Read from and written to the environment's "filters.yaml", or built
// from the collector's filter message; the settings of several environments
// are merged into one object, which is then only read (on any thread, without
// locking).
//
// Keys are internal names ('/' between packages); a package key ends in '/'.
// The value of an entry tells whether the class or package is user code.
class FilterSettings {
 public:
  using Entries = std::map<std::string, bool>;

  static const std::string FILTERS_FILE;

  // Empty settings: filter type user, strategy extend, no entries.
  explicit FilterSettings(const EnvPaths& environment);
  // Filled from the collector's message for the agent's platform type (0 for
  // a JVM; another type reads its entry of the platform list).
  FilterSettings(const EnvPaths& environment, const Agent::PFilterSettings& message);
  FilterSettings(const EnvPaths& environment, const Agent::PFilterSettings& message, int platformType);

  // Reads the environment's "filters.yaml"; a missing file is empty settings.
  // False after an error line on a malformed file. Never throws.
  bool load();
  // Writes the settings to the environment's "filters.yaml"; false after an
  // error line when the file cannot be opened, written or closed.
  bool save();
  // The YAML text that save() writes.
  std::string toYaml() const;
  // Merges the settings of the next lower environment into these.
  bool merge(const FilterSettings& other);

  // Whether the environment's "filters.yaml" exists as a regular file.
  bool hasConfig() const;
  bool hasFilters() const { return true; }

  bool testInFilter(const std::string& name) const;
  bool testExFilter(const std::string& name) const;
  // The value of the entry that decides for the class: its exact class entry,
  // else the longest package entry that is a prefix of it ending at a '/';
  // defaultValue when none decides.
  bool test(const std::string& name, bool defaultValue) const;
  // The package entry nearest to `name` in key order (the greatest key not
  // greater than it; the first key when all are greater). The package map
  // must not be empty.
  void closestPackageMatch(const std::string& name, std::string& key, bool& value) const;
  // The length of the common prefix of a and b cut back to just after its
  // last '/'; 0 when it holds none or either text is empty.
  static int commonPackagePrefixPosition(const std::string& a, const std::string& b);

  static std::string toPackage(const std::string& name);
  static std::string fromPackage(const std::string& key);
  static std::string fromString(const std::string& key);

  bool isUserFilterType() const { return userType_; }
  bool isExtendStrategy() const { return extend_; }
  const Entries& packages() const { return packages_; }
  const Entries& classes() const { return classes_; }
  std::string configFile() const { return file_.configFile(); }

 private:
  using Repeated = google::protobuf::RepeatedPtrField<std::string>;
  using KeyConversion = std::string (*)(const std::string&);

  bool loadDocument();
  void fill(const std::string& filter, bool value);
  void fillPackages(const Repeated& names, bool value);
  void fillClasses(const Repeated& names, bool value);
  bool fillPackages(const YAML::Node& parent, const char* key, const char* section, bool value);
  bool fillClasses(const YAML::Node& parent, const char* key, const char* section, bool value);
  bool fillSection(const YAML::Node& parent, const char* key, const char* section, bool value, Entries& into,
                   bool packageKeys);
  static void write(std::ostream& out, const std::string& key, const Entries& entries, bool value,
                    const std::string& itemIndent, KeyConversion convert);
  void logError(const std::string& text) const;

  ConfigurableObject file_;
  Entries packages_;
  Entries classes_;
  // true: "user", false: "third-party".
  bool userType_;
  // true: "extend", false: "override".
  bool extend_;
};
