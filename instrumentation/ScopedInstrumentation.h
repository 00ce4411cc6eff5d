#pragma once

#include "instrumentation/ClassCache.h"

namespace Zor {
class Class;
}

// One instrumentation of a class: holds the class cache's instrumentation
// lock for its scope. Least form: segments and method caches are not
// collected yet; the scope only serialises and stamps the work.
class ScopedInstrumentation {
 public:
  // source: 0 pending segments, 1 the agent's own retransformation, 2 any
  // other retransformation or redefinition.
  ScopedInstrumentation(Zor::Class& cls, ClassCache* cache, int source)
      : cls_(cls), cache_(cache), source_(source) {
    if (cache_ != nullptr) cache_->lockInstrumentation();
  }
  ScopedInstrumentation(const ScopedInstrumentation&) = delete;
  ScopedInstrumentation& operator=(const ScopedInstrumentation&) = delete;
  ~ScopedInstrumentation() {
    if (cache_ != nullptr) cache_->unlockInstrumentation();
  }

  Zor::Class& cls() const { return cls_; }
  ClassCache* cache() const { return cache_; }
  int source() const { return source_; }
  int patchId() const { return cache_ != nullptr ? cache_->patchId.load() : 0; }

 private:
  Zor::Class& cls_;
  ClassCache* cache_;
  int source_;
};
