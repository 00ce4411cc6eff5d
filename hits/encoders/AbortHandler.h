#pragma once

// Whether a hit was told to stop (its time budget ran out). The hit handler
// answers; the encoders ask while they walk the hit's frames and objects.
class AbortHandler {
 public:
  virtual ~AbortHandler() = default;
  // Checks the budget now; true (and aborted from then on) when it ran out.
  virtual bool shouldAbort() = 0;
  virtual bool isAborted() = 0;
};
