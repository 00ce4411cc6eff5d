#pragma once

struct TinyKeyData;
class DiagLogger;
class RozHitStatsManager;
namespace Zor {
class Thread;
}

// Scope of one hit's short-link build on the throwing thread. With the
// capture engine on when it is made, exactly one link to the thread's
// Java-side hit (its hit index "hi$" and hash key "hk$") happens: fixate()
// links the hit's tiny key, or, when the scope ends without one, the
// destructor fixes the bare hash key.
class RozFixator {
 public:
  // engineOn: the hit's capture-engine switch; stats: the engine's hit
  // counters the link goes to (null: none, only the trace tells).
  RozFixator(Zor::Thread& thread, DiagLogger& diag, bool engineOn, RozHitStatsManager* stats);
  ~RozFixator();
  RozFixator(const RozFixator&) = delete;
  RozFixator& operator=(const RozFixator&) = delete;

  // Links the tiny key; later calls, and the destructor, do nothing.
  void fixate(const TinyKeyData& tinyKey);

  // Whether a link is still to happen.
  bool active() const { return active_; }

 private:
  bool active_;
  Zor::Thread& thread_;
  DiagLogger& diag_;
  RozHitStatsManager* stats_;
};
