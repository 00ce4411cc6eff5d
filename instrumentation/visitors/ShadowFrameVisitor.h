#pragma once

// For methods without a frame id that have exception handlers: one new local
// holds the position of the thread's current frame ("gCF"), so that the
// catch-site reports of the handlers can name it. No registration, no
// return calls, no call-site counters.

#include "instrumentation/visitors/CatchVisitor.h"

class ShadowFrameVisitor : public CatchVisitor {
 public:
  static constexpr int RESERVED_LOCALS = 1;

  ShadowFrameVisitor(RUD::Code& code, bool threadRoute);
  ShadowFrameVisitor(RUD::CodeVisitor& next, RUD::Code& code, bool threadRoute);
  ~ShadowFrameVisitor() override;

  void begin() override;
  void loadFrameLocal() override;

 private:
  bool threadRoute_;
  RUD::u2 position_ = NO_SLOT;
};
