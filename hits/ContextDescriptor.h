#pragma once

#include "hits/ContextType.h"

// What the method instrumentor learns of a method at instrumentation time:
// the low 32 bits of its context hash and the kind of context it can be.
class ContextDescriptor {
 public:
  ContextDescriptor(int contextHash, ContextType::Value typeOfContext)
      : contextHash_(contextHash), typeOfContext_(typeOfContext) {}

  int contextHash() const { return contextHash_; }
  ContextType::Value typeOfContext() const { return typeOfContext_; }

 private:
  int contextHash_;
  ContextType::Value typeOfContext_;
};
