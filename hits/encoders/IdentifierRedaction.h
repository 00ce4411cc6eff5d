#pragma once

#include <string>

#include "hits/DuzaraCensorManager.h"

// Whether data redaction hides locals and fields of a given name, or the
// value under a map key (their values are then never read): the installed
// redaction manager's identifier rules; nothing is hidden while none is
// installed.
class IdentifierRedaction {
 public:
  static bool shouldCensorIdentifier(const std::string& name) {
    const DuzaraCensorManager* manager = DuzaraCensorManager::installed();
    return manager != nullptr && manager->shouldCensorIdentifier(name);
  }
  static bool shouldCensorMapKey(const std::string& key) {
    const DuzaraCensorManager* manager = DuzaraCensorManager::installed();
    return manager != nullptr && manager->shouldCensorMapKey(key);
  }
};
