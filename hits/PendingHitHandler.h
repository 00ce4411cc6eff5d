#pragma once

namespace Zor {
class Thread;
}

// The work that completes a hit parked until its catch site is known; it
// lives on the hit slot it was parked on and dies with it.
//
// Least form: pending hits come with their own work; until then this is the
// base whose virtual destructor the slot relies on, and the two steps the
// hit sequence takes when it parks a hit: a handler is put on the calling
// thread's hit slot (replacing one parked there before), and clearing an
// older parked hit of the thread does nothing yet.
class PendingHitHandler {
 public:
  virtual ~PendingHitHandler() = default;

  // Drops an older parked hit of the thread.
  static void clear(Zor::Thread& thread) {}
  // Parks handler (owned from now on) on the calling thread's hit slot;
  // deleted at once when the thread has no slot.
  static void put(PendingHitHandler* handler);
};
