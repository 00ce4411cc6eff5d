/*
 * Turns protobuf text embedded in the program, or handed in by a caller, into the filter YAML and
 * redaction message a collector sends. Text input passes through parseText, which fills a message
 * or throws with the origin and the first parser error. Filter messages then go through
 * filtersFile, which writes one YAML map by way of section. No state is kept between calls, so
 * each call parses its embedded text again.
 */
#include "tools/collector/ShippedDefaults.h"

#include <stdexcept>
#include <vector>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <yaml-cpp/yaml.h>

namespace TestCollector {

// The embedded files (generated sources; see CMakeLists.txt).
extern const char kShippedFiltersText[];
extern const char kShippedRedactionText[];
extern const char kCollectorPatternsText[];

namespace {

class ParseErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (first_.empty())
      first_ = "line " + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

void parseText(const std::string& text, const std::string& origin, google::protobuf::Message& message) {
  ParseErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, &message)) {
    throw std::runtime_error(origin + ": not a " + message.GetTypeName() +
                             " in text format: " + errors.first());
  }
}

// The items of a ";"-separated filter text as the agent splits it: an empty
// text before a ";" is an item, a ";" at the very end adds none.
std::vector<std::string> filterItems(const std::string& text) {
  // For "a;;b;" the items are "a", "" and "b": after the last ";" start equals the size, 5, and
  // the loop ends.
  std::vector<std::string> items;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

template <typename Items>
void section(YAML::Emitter& out, const char* key, const Items& items) {
  // An empty list leaves its key out altogether. The caller must have a map open in the emitter.
  if (items.empty()) return;
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const std::string& item : items) out << item;
  out << YAML::EndSeq;
}

template <typename Items>
std::string filtersFile(bool user, const Items& packages, const Items& classes, const Items& exceptPackages,
                        const Items& exceptClasses) {
  // Through the emitter, so that any name is written as one plain scalar.
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "filter-type" << YAML::Value << (user ? "user" : "third-party");
  section(out, "packages", packages);
  section(out, "classes", classes);
  // The "except" map is opened only when at least one of its lists will put something in it.
  if (!exceptPackages.empty() || !exceptClasses.empty()) {
    out << YAML::Key << "except" << YAML::Value << YAML::BeginMap;
    section(out, "packages", exceptPackages);
    section(out, "classes", exceptClasses);
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

}  // namespace

std::string ShippedDefaults::filtersYaml() {
  Agent::PFilterSettings filters;
  parseText(kShippedFiltersText, "the shipped default filters", filters);
  return filtersYaml(filters);
}

std::string ShippedDefaults::filtersYaml(const Agent::PFilterSettings& filters) {
  // Either text being set makes this a user filter, and the four lists are then ignored. The texts
  // don't tell packages from classes, so the same items go under both keys.
  if (!filters.include_filter().empty() || !filters.exclude_filter().empty()) {
    const std::vector<std::string> included = filterItems(filters.include_filter());
    const std::vector<std::string> excluded = filterItems(filters.exclude_filter());
    return filtersFile(true, included, included, excluded, excluded);
  }
  // The blacklists become the main lists, and the included lists become their exceptions.
  return filtersFile(false, filters.blacklist_packages(), filters.blacklist_classes(),
                     filters.included_packages(), filters.included_classes());
}

Zuvivu::PDuzaraSettings ShippedDefaults::redaction() {
  Zuvivu::PDuzaraSettings settings;
  parseText(kShippedRedactionText, "the shipped default redaction", settings);
  // Parsing clears its target first, so the patterns need their own message; parsed into settings,
  // they would wipe out the shipped redaction.
  Zuvivu::PDuzaraSettings patterns;
  parseText(kCollectorPatternsText, "the collector's redaction patterns", patterns);
  // Merging appends repeated fields, while a singular field set in the patterns replaces the
  // shipped value.
  settings.MergeFrom(patterns);
  return settings;
}

Zuvivu::PDuzaraSettings ShippedDefaults::redactionFromText(const std::string& text,
                                                           const std::string& origin) {
  Zuvivu::PDuzaraSettings settings;
  parseText(text, origin, settings);
  return settings;
}

void ShippedDefaults::checkYaml(const std::string& text, const std::string& origin) {
  try {
    // The result is dropped: this checks syntax only, not whether the keys make a filter file.
    YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(origin + ": not YAML: " + e.what());
  }
}

}  // namespace TestCollector
