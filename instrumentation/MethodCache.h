#pragma once

#include <atomic>

// The per-method record, in the least form the class cache needs: the link
// fields of the class's lock-free method lists. A link holds invalid() until
// the method is pushed onto that list, so a method is listed at most once.
class MethodCache {
 public:
  // A marker address that is never a real method cache (and never built as
  // one, which would recurse into its own links).
  static MethodCache* invalid() {
    alignas(8) static char marker[8];
    return reinterpret_cast<MethodCache*>(marker);
  }

  MethodCache() = default;
  MethodCache(const MethodCache&) = delete;
  MethodCache& operator=(const MethodCache&) = delete;

  std::atomic<MethodCache*> nextMethod{invalid()};
  std::atomic<MethodCache*> nextContextMethod{invalid()};
  std::atomic<MethodCache*> nextReqInvMethod{invalid()};
  std::atomic<MethodCache*> nextLogFaceMethod{invalid()};
  std::atomic<MethodCache*> nextOptimizeMethod{invalid()};
};
