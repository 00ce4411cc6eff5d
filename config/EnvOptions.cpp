#include "config/EnvOptions.h"

#include <algorithm>
#include <cctype>

#include "config/AgentConfigParams.h"
#include "config/OptionList.h"
#include "config/ProcessInputs.h"
#include "platform/StringUtil.h"

namespace {

const char* const kVariablePrefix = "VO_";

}  // namespace

std::string EnvOptions::keyOfVariable(const std::string& name) {
  std::string key = AgentConfigParams::KEY_PREFIX + name.substr(std::min<size_t>(3, name.size()));
  for (char& c : key) {
    if (c == '_') c = '.';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::map<std::string, std::string>& EnvOptions::map() {
  // Never destroyed: read by agent threads that may outlive static destruction.
  static auto* options = new std::map<std::string, std::string>();
  return *options;
}

void EnvOptions::initialize() {
  initialize(ProcessInputs::current());
}

void EnvOptions::initialize(const ProcessInputs& inputs) {
  std::map<std::string, std::string>& options = map();
  options.clear();
  OptionList::parse(inputs.getEnv(UNITED_ENV_VAR_FOR_ARGS), options);
  // The environment map is in byte order of the names; a variable replaces a
  // VO_ARGS item with the same key.
  for (const auto& [name, value] : inputs.environment) {
    if (StringUtil::startsWith(name, kVariablePrefix)) options[keyOfVariable(name)] = value;
  }
}

const std::map<std::string, std::string>& EnvOptions::options() {
  return map();
}

bool EnvOptions::hasOption(const std::string& key) {
  return map().count(key) != 0;
}

std::string EnvOptions::getOption(const std::string& key) {
  return OptionList::valueOf(map(), key);
}
