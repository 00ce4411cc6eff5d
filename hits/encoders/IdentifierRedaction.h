#pragma once

#include <string>

// Whether data redaction hides locals and fields of a given name (their
// values are then never read).
//
// Least form: no name is redacted. Replaced by the redaction manager's
// identifier rules.
class IdentifierRedaction {
 public:
  static bool shouldCensorIdentifier(const std::string& name) { return false; }
};
