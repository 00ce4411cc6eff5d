#pragma once

#include <string>
#include <string_view>

namespace RUD {

// The text recorded when a constant cannot be added to a full pool: the lead,
// the entry's text in double quotes, and the common ending.
inline std::string tooManyEntries(const char* lead, std::string_view shown) {
  std::string m(lead);
  m += '"';
  m += shown;
  m += '"';
  m += ". Too many constant pool entries.";
  return m;
}

}  // namespace RUD
