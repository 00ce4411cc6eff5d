#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One configuration key that sets a declared setting.
struct Property {
  // The full key, with the "kavrin.quenta." prefix.
  std::string key;
  // Whether the help listing names this key.
  bool shownInHelp;
  // A number carried with the key; nothing in the agent interprets it.
  int32_t tag;
};

// One declared setting: where it belongs, its texts, its default, the keys
// that set it, and an optional condition under which readers get a fallback.
// Built with `Configuration`, then owned by the settings registry.
struct Setting {
  Setting() = default;
  ~Setting() = default;
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  std::string category;
  std::string subCategory;
  std::string name;
  std::string description;
  std::string detailedHelp;
  std::string defaultValue;
  std::function<bool()> validation;
  std::vector<Property> properties;
  std::string setAction;
  // Registry version at which validationResult was taken; -1 until then.
  // Atomic, like validationResult: readers on any thread refresh them on
  // the first look-up after a load without taking a lock.
  std::atomic<int32_t> validatedVersion{-1};
  std::atomic<bool> validationResult{false};
  std::string validationFallback;
};

// The fluent builder of a Setting. Not to be confused with the JVM layer's
// Zor::Configuration.
class Configuration {
 public:
  Configuration();
  // Deletes the Setting when build() never handed it out.
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Each sets its field and returns the builder; after build() they do
  // nothing.
  Configuration& withName(const std::string& name);
  Configuration& withDescription(const std::string& description);
  Configuration& withDetailedHelp(const std::string& detailedHelp);
  Configuration& withDefault(const std::string& defaultValue);
  Configuration& withCategory(const std::string& category);
  Configuration& withSubCategory(const std::string& subCategory);
  Configuration& withSetAction(const std::string& setAction);
  Configuration& withProperty(const std::string& key, bool shownInHelp, int32_t tag);
  Configuration& withValidation(std::function<bool()> predicate, const std::string& fallback);

  // Hands the Setting out once; the caller owns it until the registry takes
  // it. A second call gives nullptr.
  Setting* build();

 private:
  Setting* setting;
  bool built;
};

// Orders settings by category, then sub-category, then name, each compared
// byte-wise.
struct SettingSorter {
  bool operator()(const Setting* a, const Setting* b) const;
};
