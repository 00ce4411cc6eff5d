#pragma once

#include <cstdint>

#include "hits/HitHandler.h"

namespace Zor {
class Thread;
}
class DiagLogger;

// The hit handler of live-debugging breakpoints: the live-debugging manager
// builds one on the thread that reached a breakpoint and calls work(). Every
// breakpoint hit is recorded, whatever the daily snapshot budget says; its
// request key (type 12) tells hits apart by breakpoint id and hit count.
class LiveDebuggingHandler : public HitHandler {
 public:
  // breakpointId: the collector's id of the breakpoint; hitCount: how many
  // times the breakpoint was reached, this time included. The thread and the
  // trace must outlive the handler.
  LiveDebuggingHandler(const HitHandler::Wiring& wiring, Zor::Thread& thread, int breakpointId, int hitCount,
                       DiagLogger& trace);
  ~LiveDebuggingHandler() override;

  bool shouldHandleHit(bool allowed) override;
  bool initRequestKey() override;
  bool doWork() override;

  // The event hash: the universal hash of "<breakpoint id>:<hit count>".
  int64_t createBreakpointHash() const;

 private:
  int breakpointId_;
  int hitCount_;
};
