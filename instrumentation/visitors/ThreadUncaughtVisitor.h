#pragma once

// Placed in java/lang/Thread's dispatch of uncaught exceptions: reports the
// exception that is about to end the thread ("CHhTU") at the method's entry.
// Always to N: the JVM dispatches uncaught exceptions only on live threads,
// long after VM init.

#include "instrumentation/visitors/InsertedLimits.h"

class ThreadUncaughtVisitor : public InsertingVisitor {
 public:
  ThreadUncaughtVisitor();
  explicit ThreadUncaughtVisitor(RUD::CodeVisitor& next);
  ~ThreadUncaughtVisitor() override;

  void begin() override;
};
