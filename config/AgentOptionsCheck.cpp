#include "config/AgentOptionsCheck.h"

#include <map>

#include "config/AgentConfigParams.h"
#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "platform/StringUtil.h"

namespace {

// The loader reads this item itself (a bare one switches to the Zing
// agent); the agent never does.
const std::string kLoaderItem = std::string(AgentConfigParams::KEY_PREFIX) + "enable.zing";

// The declared setting a key sets, if any.
const Setting* declaredFor(const std::string& key) {
  for (const Setting* setting : GlobalSettings::instance().registered()) {
    for (const Property& property : setting->properties) {
      if (property.key == key) return setting;
    }
  }
  return nullptr;
}

// The key as the person wrote it most likely: without the prefix.
std::string writtenForm(const std::string& key) {
  const std::string prefix = AgentConfigParams::KEY_PREFIX;
  return StringUtil::startsWith(key, prefix) ? key.substr(prefix.size()) : key;
}

}  // namespace

bool AgentOptionsCheck::known(const std::string& key) {
  if (key == kLoaderItem || declaredFor(key) != nullptr) return true;
  for (const AgentConfigParams::Entry& entry : AgentConfigParams::table()) {
    if (key == entry.key) return true;
  }
  return false;
}

bool AgentOptionsCheck::actsByPresence(const std::string& key) {
  if (key == kLoaderItem || AgentSettings::isPresenceKey(key)) return true;
  // An empty value of a declared setting stands for its set action.
  const Setting* setting = declaredFor(key);
  return setting != nullptr && !setting->setAction.empty();
}

std::vector<std::string> AgentOptionsCheck::warnings(const std::vector<OptionList::Item>& items) {
  struct Seen {
    size_t first;
    int count = 0;
    bool bare = false;
    // Given as "key=" with nothing after it.
    bool empty = false;
  };
  std::map<std::string, Seen> byKey;
  std::vector<std::string> order;
  for (const OptionList::Item& item : items) {
    auto [it, added] = byKey.emplace(item.key, Seen{order.size()});
    if (added) order.push_back(item.key);
    ++it->second.count;
    it->second.bare = it->second.bare || !item.hasValue;
    it->second.empty = it->second.empty || (item.hasValue && item.value.empty());
  }
  std::vector<std::string> lines;
  for (const std::string& key : order) {
    const Seen& seen = byKey[key];
    const std::string name = "\"" + writtenForm(key) + "\"";
    if (!known(key)) {
      lines.push_back("Unknown agent option " + name + ": no such key; it is ignored.");
      continue;
    }
    const AgentConfigParams::Entry* entry = AgentConfigParams::entryOf(key);
    const bool boolean = entry != nullptr && AgentConfigParams::hasMark(*entry, "boolean");
    // A number without one is told by the configuration's review, with the
    // default that applies instead.
    const bool number = entry != nullptr && AgentConfigParams::hasMark(*entry, "number");
    if (boolean && seen.bare) {
      // Read as a boolean, no value is true.
      lines.push_back("Agent option " + name + " has no value (" + writtenForm(key) +
                      "=true or false expected); it counts as true.");
    } else if (boolean && seen.empty) {
      // "silent=" reads as true like a bare "silent", but looks like a value
      // left out, which the reader may have meant as false.
      lines.push_back("Agent option " + name + " is empty (" + writtenForm(key) +
                      "=true or false expected); it counts as true.");
    } else if (seen.bare && !actsByPresence(key) && !number) {
      lines.push_back("Agent option " + name + " has no value (" + writtenForm(key) +
                      "=<value> expected); it counts as not set.");
    }
    if (seen.count > 1) {
      lines.push_back("Agent option " + name + " is given " + std::to_string(seen.count) +
                      " times; the last one counts.");
    }
  }
  return lines;
}
