#pragma once

// The work that completes a hit parked until its catch site is known; it
// lives on the hit slot it was parked on and dies with it.
//
// Least form: pending hits come with their own work; until then this is only
// the base whose virtual destructor the slot relies on.
class PendingHitHandler {
 public:
  virtual ~PendingHitHandler() = default;
};
