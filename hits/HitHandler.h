#pragma once

namespace Zor {
class Method;
}

// The base of every hit kind.
//
// Least form: the handlers come with their own work; until then only the
// first-hit hook the hit manager forwards to, which does nothing.
class HitHandler {
 public:
  virtual ~HitHandler() = default;
  virtual void handleFirstHit(Zor::Method& method) {}
};
