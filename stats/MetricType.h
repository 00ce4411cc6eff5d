#pragma once

// The eight kinds of custom metric and how each folds the slots of one
// context into its report entry. The kind's number is the value of
// Metric::PMetricType and the number the Java side declares a metric with.
//
// Slots are signed 64-bit words. Which bits they hold depends on the kind:
// Min, Max, Latest, Sum and the two gauges hold the bits of a double; Count
// an integer; Average packs a weight (low 32 bits, signed) with a float
// value (high 32 bits). A slot equal in all 64 bits to the metric's reset
// value holds no data.

#include <cstdint>
#include <string>

#include "protocol/messages/Metric.pb.h"

struct MetricData;

class MetricType {
 public:
  // Entry 0 stays empty; 1 to 8 are the kinds.
  static constexpr int kTypeCount = 9;

  virtual ~MetricType() = default;
  // The slots one value takes.
  virtual int unitsCount() const { return 1; }
  // Whether reading a slot for a report sets it back to the reset value.
  virtual bool resetOnCollection() const = 0;
  // Writes the kind and the folded value of one context: values holds the
  // context's slots (the first slotsPerContext are used), array the
  // metric's whole value array (the header is read from it).
  virtual void fillProto(Metric::PMetric& out, const int64_t* values, const MetricData& data,
                         const int64_t* array) const = 0;

  // Makes the eight kinds once; later calls keep them.
  static void init();
  // The kind of number n; null outside 1 to 8 and before init.
  static const MetricType* get(int n);
};

class MetricUnit {
 public:
  // Exact, case-sensitive names; anything else is MUNIT_NONE.
  static Metric::PMetricUnit toProto(const std::string& unit);
};
