#include "instrumentation/InstrumentationProfile.h"

#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/OptChecks.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

InstrumentationProfile::InstrumentationProfile(RUD::Class& model, Zor::Class* cls, bool threadRoute,
                                               bool userClass, bool throwableClass, bool classLoaderClass,
                                               int loaderId)
    : model_(model),
      class_(cls),
      threadRoute_(threadRoute),
      userClass_(userClass),
      throwableClass_(throwableClass),
      classLoaderClass_(classLoaderClass),
      loaderId_(loaderId),
      references_(model.pool) {}

MethodInstrumentor InstrumentationProfile::profile(RUD::Method& method) {
  return MethodInstrumentor(*this, method, findBestOptimization(method));
}

void InstrumentationProfile::logOptimization(const char* what, RUD::Method& method,
                                             const std::string& detail) const {
  Zor::VM::Instance::inst()->zorInfo(std::string("Optimizing [") + what + "]: " + model_.name + "." +
                                         method.name + method.descriptor + detail,
                                     false);
}

int InstrumentationProfile::findBestOptimization(RUD::Method& method) {
  if (!method.code.hasData()) return FULL;
  if (!userClass_) return FULL;
  if (model_.version.major <= 49) {
    logOptimization("OLD CLASS VERSION", method, " - version: " + std::to_string(model_.version.major));
    return OLD_CLASS_VERSION;
  }
  const Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  const int32_t smallLimit = config != nullptr ? config->thirdSmallMethodsMaxSize() : 0;
  const int32_t throwlessLimit = config != nullptr ? config->thirdThrowlessMethodsMaxSize() : 0;
  const int32_t noStoresLimit = config != nullptr ? config->thirdNoStoresMethodsMaxSize() : 0;
  // Read without touching: deciding must not mark the code for re-encoding.
  RUD::Code& code = method.code.innerCast();
  const int64_t size = code.size();
  const std::string sizeText = " - code size: " + std::to_string(size);
  if (code.exceptionTable.size() > 0) return FULL;
  if (smallLimit > 0 && size <= smallLimit) {
    logOptimization("SMALL METHOD", method, sizeText);
    return SMALL_METHOD;
  }
  const bool storesScan = noStoresLimit > 0 && size <= noStoresLimit;
  const bool throwsScan = throwlessLimit > 0 && size <= throwlessLimit;
  if (!storesScan && !throwsScan) return FULL;
  OptChecks checks;
  if (!code.visit(checks, RUD::Code::AnalysisOnly)) return FULL;
  if (!checks.mayThrow && throwsScan) {
    logOptimization("NO THROWS METHOD", method, sizeText);
    return NO_THROWS;
  }
  if (!checks.hasStores && storesScan) {
    logOptimization("No STORES METHOD", method, sizeText);
    return NO_STORES;
  }
  return FULL;
}

int InstrumentationProfile::generateFrameIndexInProfile(int loaderId, const std::string& key) {
  const long long frameKey = Zor::Method::convertToFrameIndexKey(loaderId, key);
  const int frameId = Zor::Method::generateFrameIndex(frameKey);
  const Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  if (config == nullptr || !config->disableInstrumentationFailSafe()) frameKeys_.push_back(frameKey);
  return frameId;
}

void InstrumentationProfile::revert() {
  Zor::Method::revertFrameIds(frameKeys_);
}
