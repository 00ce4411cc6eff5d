#pragma once

#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Least form of the hit builder's error record: it keeps the error texts of
// the hit being built, in order. Replaced, not wrapped, when hit capture
// lands.
// ---------------------------------------------------------------------------
class HitErrorMonitor {
 public:
  virtual ~HitErrorMonitor() = default;

  // Records one error text of the hit being built.
  virtual void reportError(const std::string& text) { errors_.push_back(text); }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
};
