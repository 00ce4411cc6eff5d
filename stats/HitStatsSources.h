#pragma once

#include "core/StatsSources.h"

class HitStatsCollector;

// The statistics tasks' figures that come from the hit statistics: the
// minimised report and its reset, and the collector's per-key resets (the
// key's daily window, the application extension's hash-key reset, and with
// the capture engine on the Java side's snapshot state). The other figures
// keep StatsSources' least answers until their managers join.
class HitStatsSources : public StatsSources {
 public:
  explicit HitStatsSources(HitStatsCollector& collector) : collector_(collector) {}

  void compileStats(std::map<std::string, Stats::PMinimizedStats>& out) override;
  void resetStats() override;
  void resetRequestStats(const Key::PRequestKeyV5& key) override;
  void requestResetSnapshot(const Key::PRequestKeyV5& key) override;

 private:
  HitStatsCollector& collector_;
};
