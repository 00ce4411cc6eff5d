#pragma once

// One instrumentation of a class. For its scope it holds the class cache's
// instrumentation lock (which also raises the class's patch id), hands the
// segments that earlier passes left pending to the method caches of the
// class's current code, and keeps the class's map of original method
// caches: the first cache of each name and descriptor, whose names, hashes
// and context marks later caches of the same method share.
//
// Feature instrumenters report the segments of their pass through
// segments(); they stay pending in the class cache until the next scope
// (or the next read of one of the class's method caches) hands them over.

#include <cstdint>
#include <map>
#include <string>

#include "instrumentation/ClassCache.h"
#include "jvm/Storage.h"

namespace Zor {
class Class;
}
class InstrumentationSegments;
class MethodCache;

class ScopedInstrumentation {
 public:
  enum Source : int32_t {
    // Hand pending segments over.
    APPLY_PENDING = 0,
    // A retransformation the agent's worker started on this very thread.
    OWN_RETRANSFORMATION = 1,
    // Any other redefinition or retransformation.
    OTHER_RETRANSFORMATION = 2,
  };
  using Originals = std::map<std::string, MethodCache*>;

  ScopedInstrumentation(Zor::Class& cls, const Zor::TypedStorage<ClassCache, Zor::Class, false>& cache,
                        int source);
  ScopedInstrumentation(Zor::Class& cls, ClassCache* cache, int source);
  ScopedInstrumentation(const ScopedInstrumentation&) = delete;
  ScopedInstrumentation& operator=(const ScopedInstrumentation&) = delete;
  ~ScopedInstrumentation();

  Zor::Class& cls() const { return cls_; }
  ClassCache* cache() const { return cache_; }
  int source() const { return source_; }
  // The class's patch id, raised once by this scope's lock.
  int patchId() const { return cache_ != nullptr ? cache_->patchId.load() : 0; }
  // Where this pass reports its segments; null when the scope had nothing
  // to hand over and no pass was expected (source 0).
  InstrumentationSegments* segments() const { return segments_; }

 private:
  void init(Zor::Class& cls, int64_t previousStart);
  // Frees a map no class cache took and releases the lock.
  void release();

  Zor::Class& cls_;
  ClassCache* cache_;
  InstrumentationSegments* segments_ = nullptr;
  Originals* originals_ = nullptr;
  int32_t source_;
  bool cacheless_ = false;
  // originals_ is a map this scope made and no class cache holds yet.
  bool ownsOriginals_ = false;
};
