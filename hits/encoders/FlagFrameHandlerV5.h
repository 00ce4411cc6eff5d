#pragma once

namespace Zor {
class StackFrame;
}

// How the hit being encoded classifies a frame of its stack: 1 for a
// regular frame, 2 for the frame that catches the hit's exception. Every hit
// handler is one; the frame encoder derives the frame's flags from it.
class FlagFrameHandlerV5 {
 public:
  static constexpr int REGULAR = 1;
  static constexpr int CATCH = 2;

  virtual ~FlagFrameHandlerV5() = default;
  virtual int v5FrameType(const Zor::StackFrame& frame) = 0;
};
