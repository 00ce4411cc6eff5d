#pragma once

#include <map>
#include <string>
#include <vector>

// A comma-separated list of key and value items, as given in the agent option
// string and in VO_ARGS.
class OptionList {
 public:
  // Adds every item to `into`, in list order, by assignment (a later item
  // with the same key wins). Pieces are trimmed and blank ones dropped; each
  // is cut at its first "=" into key and value (no "=": an empty value).
  // Nothing is quoted or escaped, and key and value are not trimmed again.
  // When `prefix` is not empty, a key that does not begin with it gets it.
  static void parse(const std::string& text, std::map<std::string, std::string>& into,
                    const std::string& prefix = std::string());
  // One item as given: its key (with the prefix when one is given and the
  // key lacks it), its value, and whether it had a "=".
  struct Item {
    std::string key;
    std::string value;
    bool hasValue;
  };
  // The items in list order, cut as parse cuts them.
  static std::vector<Item> items(const std::string& text, const std::string& prefix = std::string());
  // The value of key in options, or fallback when the key is absent.
  static std::string valueOf(const std::map<std::string, std::string>& options, const std::string& key,
                             const std::string& fallback = std::string());
};
