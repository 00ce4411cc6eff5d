#pragma once

#include "core/HitLayer.h"

class HitManager;

// The hit layer the agent core's event handlers call once hit capture is
// wired: exception callbacks are counted by the hit manager. Classification,
// parked hits and the exception hit itself keep the core's answers until
// their handlers exist.
class HitCaptureLayer : public HitLayer {
 public:
  explicit HitCaptureLayer(HitManager& hitManager) : hitManager_(hitManager) {}

  void exceptionCallbackCalled(Zor::StackFrame& throwFrame) override;

 private:
  HitManager& hitManager_;
};
