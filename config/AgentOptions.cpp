#include "config/AgentOptions.h"

#include "config/AgentConfigParams.h"
#include "config/OptionList.h"

std::map<std::string, std::string>& AgentOptions::map() {
  // Never destroyed: read by agent threads that may outlive static destruction.
  static auto* options = new std::map<std::string, std::string>();
  return *options;
}

void AgentOptions::initialize(const std::string& options) {
  map().clear();
  OptionList::parse(options, map(), AgentConfigParams::KEY_PREFIX);
}

const std::map<std::string, std::string>& AgentOptions::options() {
  return map();
}

bool AgentOptions::hasOption(const std::string& key) {
  return map().count(key) != 0;
}

std::string AgentOptions::getOption(const std::string& key) {
  return OptionList::valueOf(map(), key);
}
