#pragma once

#include "hits/HitV5Details.h"

class PendingHitHandler;

// One hit slot: the record of the hit being built, and the handler parked on
// it while the hit waits for its catch site. HitManager allocates, tracks and
// frees slots; a thread only holds a handle to its own (see
// MirvaneThreadLocalStorage::_activeV5Hit).
class ActiveV5Hit {
 public:
  ActiveV5Hit() = default;
  // Deletes the parked handler, then the record.
  ~ActiveV5Hit();
  ActiveV5Hit(const ActiveV5Hit&) = delete;
  ActiveV5Hit& operator=(const ActiveV5Hit&) = delete;

  HitV5Details details;
  // Owned; null while the hit is being built.
  PendingHitHandler* pendingHitHandler = nullptr;
};
