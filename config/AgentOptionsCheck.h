#pragma once

#include <string>
#include <vector>

#include "config/OptionList.h"

// What an agent option string holds that the agent will not act on as its
// writer meant, each as one warning line: a key it does not know (a typo
// such as "colector.url" would otherwise go unseen while the agent talks to
// its default collector), a key that takes a value given without one (it
// counts as not set; a boolean one counts as true, also when given empty as
// "key="; a number one is left to ConfigurationReview, which names the
// default that applies), and a key given more than once (the last value
// counts). Asked once the declared settings exist: their keys are known
// keys.
class AgentOptionsCheck {
 public:
  // The lines for `items`, in the order of each key's first item.
  static std::vector<std::string> warnings(const std::vector<OptionList::Item>& items);

  // A key of the configuration key table, of a declared setting, or the
  // loader's own item.
  static bool known(const std::string& key);
  // A key that acts by its presence, whatever its value.
  static bool actsByPresence(const std::string& key);
};
