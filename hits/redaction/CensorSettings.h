#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/ConfigurableObject.h"
#include "hits/redaction/PatternInfo.h"

class EnvPaths;
namespace Zuvivu {
class PDuzaraSettings;
}

// One layer of data-redaction settings: the code identifiers (exact, prefixes,
// suffixes) and map keys whose values are hidden, the classes and packages
// whose objects are hidden, the patterns masked inside recorded text, and
// whether lower layers may add to this one. Read from and written to the
// environment's "data-redaction.yaml", or built from the collector's message.
//
// A layer is filled and merged by one thread; once published it is only read,
// from any thread, without a lock.
class CensorSettings {
 public:
  static const char* const FILE_NAME;

  // Answers of shouldCensorClass.
  static constexpr uint16_t CLASS_NOT_CENSORED = 0;
  static constexpr uint16_t CLASS_CENSORED = 1;
  static constexpr uint16_t PACKAGE_CENSORED = 2;

  // Empty settings bound to the environment's file; strategy "extend".
  explicit CensorSettings(const EnvPaths& environment);
  // The collector's layer (active patterns only), bound to the environment's
  // file.
  CensorSettings(const EnvPaths& environment, const Zuvivu::PDuzaraSettings& message);
  CensorSettings(const CensorSettings& other) = default;
  CensorSettings& operator=(const CensorSettings&) = delete;

  // Reads the environment's file into this object; a missing file adds
  // nothing. False after an error line on a file that does not parse, a
  // malformed section, a pattern without one of its keys, an unknown
  // strategy, or a value of the wrong kind where a text is read. Never
  // throws.
  bool load();
  // Writes this object to the environment's file (never through a symbolic
  // link; a new file is readable by its owner alone). False after an error
  // line when the file cannot be opened, written in full or closed.
  bool save();
  // The text save() writes: every value quoted where YAML would read it
  // otherwise, so that load() gives it back unchanged.
  std::string toYaml() const;
  // Adds a lower layer: nothing when this layer says "override"; otherwise
  // its entries and patterns (after this layer's), and its strategy. Always
  // true.
  bool merge(const CensorSettings& lower);
  // Adds every entry and pattern of `floor` whatever the strategies say
  // (a pattern of the same name and expression only once); the strategy
  // stays this layer's. What `floor` hides stays hidden.
  void include(const CensorSettings& floor);
  // Whether the environment's file exists as a regular file.
  bool hasConfig() const;
  std::string configFile() const { return file_.configFile(); }

  // Compiles the pattern for both text forms and appends it. A pattern that
  // cannot work (empty, matching the empty text, not compiling, not valid
  // UTF-8) is appended with its problem (PatternInfo::problem), so that the
  // redaction it was meant to add fails closed instead of leaving values in
  // clear; a warning names it, where it came from (`file`, or the collector
  // when empty), why it cannot work and what the agent does instead. A file's
  // warning reaches the person running the JVM (the user log) at once; the
  // collector's is on the agent log here, and the redaction manager tells
  // it on the user log once per pattern (a layer is built again at every
  // change the collector pushes).
  void addPattern(const std::string& name, const std::string& category, const std::string& regex,
                  const std::string& file = std::string());
  // The text of such a warning.
  static std::string brokenPatternLine(const std::string& name, const std::string& regex,
                                       const std::string& file, const std::string& problem);

  bool shouldCensorIdentifier(const std::string& name) const;
  bool shouldCensorMapKey(const std::string& key) const;
  // CLASS_CENSORED, PACKAGE_CENSORED or CLASS_NOT_CENSORED for an internal
  // class name (com/acme/Vault).
  uint16_t shouldCensorClass(const std::string& name) const;
  bool shouldCensorPrefixIdentifier(const std::string& name) const;
  bool shouldCensorSuffixIdentifier(const std::string& name) const;

  // ASCII capitals to small letters, every other byte unchanged. Done by hand:
  // the C library's answer follows the process's locale, which the JVM sets
  // from the environment.
  static std::string canonicalize(const std::string& name);
  static void toClass(CensorSettings& settings, const std::string& name);
  static void toPackage(CensorSettings& settings, const std::string& name);
  // A stored package without its final "/".
  static std::string fromPackage(const std::string& entry);
  static std::string fromString(const std::string& entry) { return entry; }

  const std::set<std::string>& identifiers() const { return identifiers_; }
  const std::set<std::string>& identifierPrefixes() const { return identifierPrefixes_; }
  const std::set<std::string>& identifierSuffixes() const { return identifierSuffixes_; }
  const std::set<std::string>& mapKeys() const { return mapKeys_; }
  const std::set<std::string>& classes() const { return classes_; }
  const std::set<std::string>& simpleClassNames() const { return simpleClassNames_; }
  const std::set<std::string>& packages() const { return packages_; }
  const std::vector<PatternInfo>& patterns() const { return patterns_; }
  uint64_t maxMapKeyLength() const { return maxMapKeyLength_; }
  bool extendStrategy() const { return extendStrategy_; }

 private:
  using Conversion = void (*)(CensorSettings&, const std::string&);

  // The entries of every set of `other`, and its longest map key.
  void addEntries(const CensorSettings& other);
  bool loadDocument(const YAML::Node& root, std::string& section);
  // One list section: absent or null adds nothing; a sequence adds its scalar
  // items (others skipped, with one line); any other kind fails.
  bool fill(const YAML::Node& root, const char* section, Conversion convert);
  bool fillPatterns(const YAML::Node& root);
  bool fillStrategy(const YAML::Node& root);
  void deriveMapKeys();
  void logError(const std::string& text) const;
  void logWarning(const std::string& text) const;

  static void toIdentifier(CensorSettings& settings, const std::string& name);
  static void toPrefix(CensorSettings& settings, const std::string& name);
  static void toSuffix(CensorSettings& settings, const std::string& name);

  ConfigurableObject file_;
  std::set<std::string> identifiers_;
  std::set<std::string> identifierPrefixes_;
  std::set<std::string> identifierSuffixes_;
  std::set<std::string> mapKeys_;
  std::set<std::string> classes_;
  std::set<std::string> simpleClassNames_;
  std::set<std::string> packages_;
  std::vector<PatternInfo> patterns_;
  uint64_t maxMapKeyLength_ = 0;
  bool extendStrategy_ = true;
};
