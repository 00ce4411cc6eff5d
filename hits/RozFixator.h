#pragma once

struct TinyKeyData;
class DiagLogger;
namespace Zor {
class Thread;
}

// Scope of one short-link build on the throwing thread: with the capture
// engine on, it ties the first tiny key built in the scope to the Java
// side's hit of the thread (its hit index "hi$" and hash key "hk$"), so that
// the capture engine's hit statistics can carry the link.
//
// Least form of the hand-over: the capture engine's hit statistics keep no
// pending links yet, so fixate() reads the thread's hit and writes the
// diagnostics line only. Replaced when those statistics land.
class RozFixator {
 public:
  // Reads the capture-engine switch once, here.
  RozFixator(Zor::Thread& thread, DiagLogger& trace);
  RozFixator(const RozFixator&) = delete;
  RozFixator& operator=(const RozFixator&) = delete;

  // Once per fixator, with the capture engine on; later calls do nothing.
  void fixate(const TinyKeyData& data);

  bool fixated() const { return fixated_; }

 private:
  Zor::Thread& thread_;
  DiagLogger& trace_;
  bool engineOn_;
  bool fixated_;
};
