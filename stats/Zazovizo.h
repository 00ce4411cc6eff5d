#pragma once

#include <cstdint>

// The per-hit JVM snapshot. Its constants lay out the memory figures and
// the collector text that the memory statistics and the metrics report
// share.
class Zazovizo {
 public:
  static constexpr const char* ZAZOVIZO_DATA_GENERIC_OBJECT_NAME = "zazovizoData";
  // A memory size the JVM leaves undefined.
  static constexpr int32_t MEMORY_STATS_UNDEFINED_VALUE = -1;
  // The layout of the collector text (and of the pool text).
  static constexpr const char* GCP_DELIMITER = "@";
  static constexpr const char* GCP_FIELD_DELIMITER = "|";
  static constexpr const char* GCP_ARRAY_DELIM = ",";
  static constexpr int32_t GCP_FIELDS_NUM = 4;
};
