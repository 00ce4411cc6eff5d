#pragma once

#include <map>
#include <string>
#include <vector>

// The values of the merged configuration that the agent cannot take as
// written, each told as one user line that names the key, the value (never a
// secret one) and what the agent does instead:
//  - a key marked "boolean" whose value is none of true, false, 1 and 0
//    (case ignored): it counts as false, as it always did;
//  - a key marked "number" whose value is not a whole number, an empty one
//    included: the value is taken out of the map, so the default applies
//    (read as a number, "abc" was 0, which for stats.interval meant hits
//    sent only at exit);
//  - a key marked "switch" whose value reads as false (false, 0, no, off,
//    case ignored): a switch acts by its presence, so it is on, which is
//    the opposite of what the person who wrote the value meant;
//  - a text the agent sends to the collector that is not well-formed UTF-8:
//    each stray byte becomes U+FFFD in the map (the collector's protobuf
//    strings are UTF-8; a decoder drops or replaces such bytes unseen);
//  - an empty application.name or user.env, which count as not given.
class ConfigurationReview {
 public:
  // Reviews `map` (keys with their prefix, as the configuration map holds
  // them) and repairs it as above; the lines of the values in key order,
  // then those of the empty keys.
  static std::vector<std::string> review(std::map<std::string, std::string>& map);
  // Whether `value` is a whole number as the readers take it: digits after
  // an optional sign, with blanks around allowed.
  static bool isWholeNumber(const std::string& value);
};
