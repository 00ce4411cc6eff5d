#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/SettingDeclarations.h"

// One row of a component's settings table, as the declaring components keep
// them: everything the registry needs to declare the setting, and where the
// id goes.
struct SettingRow {
  enum Type { Bool, Int, LongLong, UnsignedInt, String };

  const char* name;
  int32_t* id;
  Type type;
  const char* defaultValue;
  // nullptr: none, so a key given with an empty value yields the type's zero.
  const char* setAction;
  // nullptr: no predicate (and no fallback).
  bool (*validation)();
  const char* fallback;
  std::vector<Property> properties;
  const char* description;
};

// Declares each row in order in category "feature" and the given
// sub-category, and stores each returned id (-1 when refused) in its row's
// static. A row whose static already names its setting in the registry is
// left as it is.
void declareSettingRows(const std::string& subCategory, const std::vector<SettingRow>& rows);
