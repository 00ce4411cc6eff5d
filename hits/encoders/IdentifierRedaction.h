#pragma once

#include <string>

#include "hits/DuzaraCensorManager.h"

// Whether data redaction hides locals and fields of a given name (their
// values are then never read): the installed redaction manager's identifier
// rules; nothing is hidden while none is installed.
class IdentifierRedaction {
 public:
  static bool shouldCensorIdentifier(const std::string& name) {
    const DuzaraCensorManager* manager = DuzaraCensorManager::installed();
    return manager != nullptr && manager->shouldCensorIdentifier(name);
  }
};
