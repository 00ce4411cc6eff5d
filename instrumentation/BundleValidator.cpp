#include "instrumentation/BundleValidator.h"

#include <atomic>

#include "config/AgentSettings.h"
#include "core/AgentServices.h"

namespace {

std::atomic<const bool*> loaderLimitedForTests{nullptr};

}  // namespace

bool BundleValidator::loaderLimited() {
  if (const bool* forTests = loaderLimitedForTests.load()) return *forTests;
  AgentServices* app = AgentServices::app.load();
  AgentSettings* settings = app != nullptr ? app->settings() : nullptr;
  return settings != nullptr && settings->loaderLimitedInst();
}

void BundleValidator::setLoaderLimitedForTests(const bool* value) {
  loaderLimitedForTests.store(value);
}

ClassValidator& BundleValidator::add(const std::string& className, bool blocking) {
  return classes_.emplace(className, ClassValidator(className, blocking)).first->second;
}

ClassValidator& BundleValidator::addClass(const std::string& className) {
  return add(className, true);
}

ClassValidator& BundleValidator::addNonBlockingClass(const std::string& className) {
  return add(className, false);
}

ClassValidator* BundleValidator::find(const std::string& className) {
  auto found = classes_.find(className);
  return found == classes_.end() ? nullptr : &found->second;
}

bool BundleValidator::instrumented(int loaderIndex) const {
  if (loaderIndex == ANY_LOADER || !loaderLimited()) return instrumented_;
  return instrumentedLoaders_.count(loaderIndex) != 0;
}

void BundleValidator::instrumented(bool value, int loaderIndex) {
  if (loaderLimited()) {
    if (value) {
      instrumentedLoaders_.insert(loaderIndex);
    } else {
      instrumentedLoaders_.erase(loaderIndex);
    }
  }
  instrumented_ = value;
}

bool BundleValidator::ready(int loaderIndex) const {
  for (const auto& entry : classes_) {
    if (entry.second.blocking() && !entry.second.loaded(loaderIndex)) return false;
  }
  return true;
}

bool BundleValidator::validate(Zor::Loader& loader, std::string& error) const {
  for (const auto& entry : classes_) {
    if (!entry.second.validate(loader, error)) return false;
  }
  return true;
}
