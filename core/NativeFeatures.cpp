#include "core/NativeFeatures.h"

MetricManager::Client* MetricManager::createClient(const std::string& frameworkId,
                                                   const std::string& clientId, bool independent) {
  std::lock_guard<std::mutex> guard(lock_);
  std::unique_ptr<Client>& slot = clients_[{frameworkId, clientId}];
  if (!slot) slot.reset(new Client{frameworkId, clientId, independent});
  return slot.get();
}

NativeFeatures::NativeFeatures()
    : rovuda_(new Rovuda()),
      dozed_(new Dozed()),
      diri_(new Diri()),
      liveDebugging_(new LiveDebuggingManager()),
      metricManager_(new MetricManager()) {
  for (auto& instrumenter : instrumenters_) instrumenter.reset(new NativeInstrumenter());
}

NativeFeatures::~NativeFeatures() = default;
