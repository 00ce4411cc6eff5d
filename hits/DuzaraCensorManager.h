#pragma once

#include <memory>
#include <string>

#include "hits/Censor.h"
namespace Zuvivu {
class PDuzaraSettings;
}

// Data redaction: which values of a hit are censored before they leave the
// process.
//
// Least form: load() reads the resources' "duzara.proto.default" (a
// serialised Zuvivu.PDuzaraSettings) and reports the redaction settings in
// place; nothing is censored yet (censor() is the least Censor). Replaced by
// the redaction manager.
class DuzaraCensorManager {
 public:
  static constexpr const char* DEFAULT_FILE = "duzara.proto.default";

  // `resourcesDir`: the folder holding the default file.
  explicit DuzaraCensorManager(std::string resourcesDir) : resourcesDir_(std::move(resourcesDir)) {}
  // False after an error line when the default file is missing or broken.
  bool load();
  // The current redaction rules; a holder keeps them while the manager may
  // replace them.
  std::shared_ptr<const Censor> censor() const { return censor_; }
  // The collector's rules. Least form: accepted and not used yet.
  void update(const Zuvivu::PDuzaraSettings& settings) {}

 private:
  std::string resourcesDir_;
  std::shared_ptr<const Censor> censor_ = std::make_shared<const Censor>();
};
