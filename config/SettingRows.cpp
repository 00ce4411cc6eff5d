#include "config/SettingRows.h"

#include "config/GlobalSettings.h"

void declareSettingRows(const std::string& subCategory, const std::vector<SettingRow>& rows) {
  for (const SettingRow& row : rows) {
    Configuration builder;
    builder.withName(row.name)
        .withDescription(row.description)
        .withDefault(row.defaultValue)
        .withCategory("feature")
        .withSubCategory(subCategory);
    for (const Property& property : row.properties)
      builder.withProperty(property.key, property.shownInHelp, property.tag);
    if (row.setAction != nullptr) builder.withSetAction(row.setAction);
    if (row.validation != nullptr) builder.withValidation(row.validation, row.fallback);
    Setting* setting = builder.build();
    switch (row.type) {
      case SettingRow::Bool:
        *row.id = GlobalSettings::add<bool>(setting);
        break;
      case SettingRow::Int:
        *row.id = GlobalSettings::add<int>(setting);
        break;
      case SettingRow::LongLong:
        *row.id = GlobalSettings::add<long long>(setting);
        break;
      case SettingRow::UnsignedInt:
        *row.id = GlobalSettings::add<unsigned int>(setting);
        break;
      case SettingRow::String:
        *row.id = GlobalSettings::add<std::string>(setting);
        break;
    }
  }
}
