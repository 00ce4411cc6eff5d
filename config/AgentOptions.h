#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/OptionList.h"

// The agent option string that the JVM passes to the agent's load entry
// point: comma-separated key and value items. Every key is kept with the
// prefix "kavrin.quenta.", added when the item omits it. Filled once at load;
// read-only afterwards.
class AgentOptions {
 public:
  // Parses the string (any earlier content is dropped); "" gives no options.
  static void initialize(const std::string& options);

  static const std::map<std::string, std::string>& options();
  // The items as given, in order (the same key may come more than once).
  static const std::vector<OptionList::Item>& items();
  // `key` must carry the prefix to be found.
  static bool hasOption(const std::string& key);
  static std::string getOption(const std::string& key);

 private:
  static std::map<std::string, std::string>& map();
  static std::vector<OptionList::Item>& itemList();
};
