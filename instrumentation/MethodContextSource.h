#pragma once

// The execution-context kind and hash of a method being rewritten. Computed
// by the hit-capture layer (above this one), which registers itself here;
// until it does, every method is an invalid context (kind 6) with hash -1.

namespace RUD {
class Method;
}

class MethodContextSource {
 public:
  static constexpr int INVALID_CONTEXT = 6;

  virtual ~MethodContextSource() = default;
  // kind: 0 to 6; hash: the 32-bit context hash widened with its sign.
  virtual void contextOf(RUD::Method& method, int& kind, long long& hash) = 0;

  // Set once at start-up, before the first class is rewritten; null clears.
  static void install(MethodContextSource* source);
  static MethodContextSource* installed();
};
