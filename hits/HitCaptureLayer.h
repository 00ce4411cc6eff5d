#pragma once

#include "core/HitLayer.h"

class HitManager;

// The hit layer the agent core's event handlers call once hit capture is
// wired: exception callbacks are counted by the hit manager, thrown objects
// are classified and recorded by the exception hit handler, and the hit
// parked on a thread is completed or dropped by the pending-hit handlers.
class HitCaptureLayer : public HitLayer {
 public:
  explicit HitCaptureLayer(HitManager& hitManager) : hitManager_(hitManager) {}

  void exceptionCallbackCalled(Zor::StackFrame& throwFrame) override;
  int findExceptionType(Zor::Object& exception) override;
  void clearPending(Zor::Thread& thread) override;
  bool hasPending(Zor::Thread& thread) override;
  bool processPending(Zor::Thread& thread, Zor::StackFrame& catchFrame, Zor::Object& exception,
                      DiagLogger& diag) override;
  std::unique_ptr<ExceptionHit> newExceptionHit(Zor::Thread& thread, Zor::Object& exception,
                                                Zor::StackFrame& catchFrame, DiagLogger& diag,
                                                int64_t startMillis) override;

 private:
  HitManager& hitManager_;
};
