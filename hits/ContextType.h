#pragma once

// The kinds of execution context, ranked: a lower value is preferred when
// several methods of a stack could be the context of a hit.
struct ContextType {
  enum Value {
    PrioritizedStrong = 0,    // strong, prioritized, not deprioritized
    Strong = 1,               // strong, neither prioritized nor deprioritized
    PrioritizedWeak = 2,      // not strong, prioritized, not deprioritized
    Weak = 3,                 // not strong, neither prioritized nor deprioritized
    DeprioritizedStrong = 4,  // strong, deprioritized (prioritized or not)
    DeprioritizedWeak = 5,    // not strong, deprioritized (prioritized or not)
    Invalid = 6,
  };
};
