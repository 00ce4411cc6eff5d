#include "hits/HitCaptureLayer.h"

#include "hits/HitManager.h"

void HitCaptureLayer::exceptionCallbackCalled(Zor::StackFrame& throwFrame) {
  hitManager_.exceptionCallbackCalled(throwFrame);
}
