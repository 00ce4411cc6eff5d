#pragma once

// What the run-time class pass puts at the entry of a method, each a segment
// of its own:
//  - request-invocation counting: the method adds one to its counter
//    ReqInvStats.rSC<n> (4 instructions);
//  - context methods: the method tells the agent's Java side that the thread
//    entered a context, with the context's hash and whether it is a strong
//    one (3 instructions).
// Both need at most 3 stack slots on an empty stack and no local.

#include "classfile/CodeVisitor.h"

class SegmentRecorder;

class InvocationCounterVisitor : public RUD::CodeVisitor {
 public:
  static const char* const COUNTERS_CLASS;
  static const char* const COUNTER_PREFIX;

  InvocationCounterVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments, int counter);
  void begin() override;

 private:
  SegmentRecorder& segments_;
  int counter_;
};

class ContextEntryVisitor : public RUD::CodeVisitor {
 public:
  static const char* const HOOK_CLASS;
  static const char* const HOOK_METHOD;
  static const char* const HOOK_DESCRIPTOR;

  ContextEntryVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments, long long hash, bool strong);
  void begin() override;

 private:
  SegmentRecorder& segments_;
  long long hash_;
  bool strong_;
};
