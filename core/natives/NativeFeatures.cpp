#include "core/natives/NativeFeatures.h"

MetricManager::Client* MetricManager::createClient(const std::string& frameworkId,
                                                   const std::string& clientId, bool independent) {
  std::lock_guard<std::mutex> guard(lock_);
  std::unique_ptr<Client>& slot = clients_[{frameworkId, clientId}];
  if (!slot) slot.reset(new Client{frameworkId, clientId, independent});
  return slot.get();
}

int AODIManager::getInstrumentationIndex(int loaderIndex, const std::string& className, int visitorId) {
  const std::string key = std::to_string(loaderIndex) + "##" + className + "##" + std::to_string(visitorId);
  std::lock_guard<std::mutex> guard(lock_);
  auto found = indexes_.find(key);
  if (found != indexes_.end()) return found->second;
  const int index = next_++;
  indexes_.emplace(key, index);
  return index;
}

NativeFeatures::NativeFeatures()
    : rovuda_(new Rovuda()),
      dozed_(new Dozed()),
      diri_(new Diri()),
      liveDebugging_(new LiveDebuggingManager()),
      metricManager_(new MetricManager()),
      aodiManager_(new AODIManager()) {
  for (auto& instrumenter : instrumenters_) instrumenter.reset(new NativeInstrumenter());
}

NativeFeatures::~NativeFeatures() = default;
