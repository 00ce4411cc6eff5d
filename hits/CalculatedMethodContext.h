#pragma once

#include "instrumentation/MethodContextSource.h"

// The context kind and hash a method is rewritten with, from the context
// calculator's class-file half: the same masks and entry-point sets, and
// the low half of the hash a hit computes for the method, so the frame
// calls of a rewritten method name the context a hit would find there.
class CalculatedMethodContext : public MethodContextSource {
 public:
  void contextOf(RUD::Method& method, int& kind, long long& hash) override;
};
