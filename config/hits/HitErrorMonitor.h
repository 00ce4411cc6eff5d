#pragma once

#include <string>

namespace HitV5 {
class PErrorList;
}

// The recording errors of one hit, as the collector sees them: each report
// becomes one more text of the hit message's `errors_during_recording`.
// Encoders report through it whatever they skipped (a frame, a local, a
// field, an element), usually with the text of their log line.
//
// The list is borrowed from the hit message; the monitor lives for one
// encoding on the hit's own thread. Without a list, reports are dropped.
class HitErrorMonitor {
 public:
  explicit HitErrorMonitor(HitV5::PErrorList* errors) : errors_(errors) {}
  HitErrorMonitor(const HitErrorMonitor&) = delete;
  HitErrorMonitor& operator=(const HitErrorMonitor&) = delete;
  virtual ~HitErrorMonitor() = default;

  virtual void reportError(const std::string& text);

  HitV5::PErrorList* errors() const { return errors_; }

 private:
  HitV5::PErrorList* errors_;
};
