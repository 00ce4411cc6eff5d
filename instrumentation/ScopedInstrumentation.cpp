#include "instrumentation/ScopedInstrumentation.h"

#include "instrumentation/InstrumentationSegments.h"
#include "instrumentation/MethodCache.h"
#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/FailedStorageLogger.h"

namespace {

// Reports each method without storage once for the whole process.
FailedStorageLogger& failedStorage() {
  static FailedStorageLogger logger;
  return logger;
}

}  // namespace

ScopedInstrumentation::ScopedInstrumentation(Zor::Class& cls,
                                             const Zor::TypedStorage<ClassCache, Zor::Class, false>& cache,
                                             int source)
    : ScopedInstrumentation(cls, cache.get(), source) {}

ScopedInstrumentation::ScopedInstrumentation(Zor::Class& cls, ClassCache* cache, int source)
    : cls_(cls), cache_(cache), source_(source) {
  if (cache_ == nullptr) return;
  const int64_t previousStart = cache_->lockInstrumentation();
  try {
    init(cls, previousStart);
  } catch (...) {
    release();
    throw;
  }
}

void ScopedInstrumentation::init(Zor::Class& cls, int64_t previousStart) {
  if (source_ == APPLY_PENDING && !cache_->hasPendingInstrumentations.load()) return;
  segments_ = &cache_->pendingSegments;
  {
    std::lock_guard<std::mutex> lock(cache_->originalsLock);
    originals_ = cache_->originals;
  }
  // Where method storage may outlive a method version (never on HotSpot), a
  // redefinition leaves the caches of the class's methods describing code
  // that is gone: they are invalidated instead of given segments.
  const bool stableStorage = Zor::VM::Capabilities::capabilities.stableMethodStorage;
  const bool invalidateOnly = !stableStorage && source_ != APPLY_PENDING;
  if (originals_ != nullptr && segments_->empty() && !invalidateOnly) return;
  cacheless_ = !stableStorage;
  if (originals_ == nullptr) {
    originals_ = new Originals();
    ownsOriginals_ = true;
  }
  Zor::Class::MethodList& methods = cls.methods();
  // A class that is not prepared yet lists no methods: the failed call's
  // error would stay in the context and fail the caller's next check.
  if (&methods == &Zor::Class::MethodList::invalid) Zor::ContextState::clearError(cls.context());
  for (Zor::Method& method : methods) {
    MethodCache::Handle cache(method.storage());
    if (cache == Zor::Null) {
      failedStorage().logFailedStorage(method);
      continue;
    }
    // A cache older than the previous scope belongs to an earlier version
    // of the class's code; these segments describe the current one.
    if (cache->creationTime() < previousStart) continue;
    if (invalidateOnly) {
      cache->invalidate();
      continue;
    }
    const std::string key = std::string(cache->name()) + cache->desc();
    if (ownsOriginals_) {
      originals_->emplace(key, cache.get());
    } else {
      cache_->addOriginal(key, cache.get());
    }
    segments_->apply(key, *cache.get());
  }
  segments_->clear();
}

ScopedInstrumentation::~ScopedInstrumentation() {
  if (cache_ == nullptr) return;
  if (source_ != APPLY_PENDING || cache_->hasPendingInstrumentations.load()) {
    if (ownsOriginals_ && cache_->adoptOriginals(originals_)) ownsOriginals_ = false;
    if (cacheless_) {
      if (source_ == OTHER_RETRANSFORMATION) {
        cache_->enableTimedCachelessMode();
      } else {
        cache_->cachelessModeStart = 0;
      }
    }
  }
  release();
}

void ScopedInstrumentation::release() {
  if (ownsOriginals_) {
    delete originals_;
    originals_ = nullptr;
    ownsOriginals_ = false;
  }
  cache_->unlockInstrumentation();
}
