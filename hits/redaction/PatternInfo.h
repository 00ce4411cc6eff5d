#pragma once

#include <string>

#include "hits/redaction/RedactionRegex.h"

// One redaction pattern with its expression compiled for both text forms.
// Copies share the compiled expressions.
struct PatternInfo {
  std::string name;
  // Kept and written back; nothing else reads it.
  std::string category;
  std::string regexText;
  RedactionRegex regex;
  RedactionRegex wideRegex;
};
