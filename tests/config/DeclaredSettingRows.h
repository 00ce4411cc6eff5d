#pragma once

// Checks a declaring component's settings against its documented table: one
// row per setting, compared field by field with what the registry holds.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/GlobalSettings.h"
#include "config/SettingValueText.h"

struct DeclaredRow {
  const char* name;
  int32_t* id;
  const char* type;  // "bool", "int", "long long", "unsigned int" or "string"
  const char* defaultValue;
  const char* setAction;  // "-": none
  const char* fallback;   // "-": no predicate
  // Full keys; a leading "!" marks a key left out of the help listing.
  std::vector<std::string> keys;
  const char* description;
};

inline std::string visibleKey(const std::string& key) {
  return key[0] == '!' ? key.substr(1) : key;
}

// Calls f with a null pointer of the row's value type.
template <class F>
void withRowType(const DeclaredRow& row, F&& f) {
  const std::string type = row.type;
  if (type == "bool") return f(static_cast<bool*>(nullptr));
  if (type == "int") return f(static_cast<int*>(nullptr));
  if (type == "long long") return f(static_cast<long long*>(nullptr));
  if (type == "unsigned int") return f(static_cast<unsigned int*>(nullptr));
  return f(static_cast<std::string*>(nullptr));
}

// What a reader of the setting gets, as the registry's text.
inline std::string readAsText(const DeclaredRow& row) {
  std::string out;
  withRowType(row, [&](auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    out = SettingValueText::toStr(GlobalSettings::find<T>(*row.id));
  });
  return out;
}

// The text a value given as `text` reads back as ("" is 0 for a number).
inline std::string normalized(const DeclaredRow& row, const std::string& text) {
  std::string out;
  withRowType(row, [&](auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    out = SettingValueText::toStr(SettingsStorageProxy<T>::fromStr(text));
  });
  return out;
}

inline void expectDeclared(const std::vector<DeclaredRow>& rows, const std::string& subCategory, int shownTag,
                           int hiddenTag) {
  std::map<std::string, const Setting*> byName;
  for (const Setting* setting : GlobalSettings::instance().registered()) byName[setting->name] = setting;
  std::map<std::string, int32_t> lastIdOfType;
  for (const DeclaredRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(byName.count(row.name), 1u);
    const Setting& setting = *byName[row.name];
    EXPECT_EQ(setting.category, "feature");
    EXPECT_EQ(setting.subCategory, subCategory);
    EXPECT_EQ(setting.description, row.description);
    EXPECT_EQ(setting.detailedHelp, "");
    EXPECT_EQ(setting.defaultValue, row.defaultValue);
    EXPECT_EQ(setting.setAction, std::string(row.setAction) == "-" ? "" : row.setAction);
    const bool gated = std::string(row.fallback) != "-";
    EXPECT_EQ(static_cast<bool>(setting.validation), gated);
    if (gated) {
      EXPECT_EQ(setting.validationFallback, row.fallback);
    }
    ASSERT_EQ(setting.properties.size(), row.keys.size());
    for (size_t i = 0; i < row.keys.size(); ++i) {
      const bool hidden = row.keys[i][0] == '!';
      EXPECT_EQ(setting.properties[i].key, visibleKey(row.keys[i]));
      EXPECT_EQ(setting.properties[i].shownInHelp, !hidden);
      EXPECT_EQ(setting.properties[i].tag, hidden ? hiddenTag : shownTag);
    }
    // The id static names this setting in the storage of the row's type, and
    // the ids of a type follow the table's order.
    ASSERT_GE(*row.id, 0);
    withRowType(row, [&](auto* type) {
      using T = std::remove_pointer_t<decltype(type)>;
      EXPECT_EQ(SettingsStorageProxy<T>::settingName(*row.id), row.name);
    });
    auto last = lastIdOfType.find(row.type);
    if (last != lastIdOfType.end()) {
      EXPECT_GT(*row.id, last->second);
    }
    lastIdOfType[row.type] = *row.id;
  }
}

inline std::map<std::string, int> countByType(const std::vector<DeclaredRow>& rows) {
  std::map<std::string, int> counts;
  for (const DeclaredRow& row : rows) ++counts[row.type];
  return counts;
}
