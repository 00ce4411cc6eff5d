/*
 * Inserts short bytecode sequences at a method's entry. Each begin() first passes the start of the
 * code down the visitor chain, then emits its instructions between open() and close() of the
 * shared SegmentRecorder. The recorder must sit further down the same chain, since a segment is
 * recorded only if the recorder counted instructions between the two calls.
 */
#include "instrumentation/visitors/RunTimeEntryVisitors.h"

#include <string>

#include "instrumentation/visitors/SegmentRecorder.h"

const char* const InvocationCounterVisitor::COUNTERS_CLASS = "com/dunmere/lorvik/agent/stats/ReqInvStats";
const char* const InvocationCounterVisitor::COUNTER_PREFIX = "rSC";

InvocationCounterVisitor::InvocationCounterVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments,
                                                   int counter)
    : RUD::CodeVisitor(next), segments_(segments), counter_(counter) {}

void InvocationCounterVisitor::begin() {
  RUD::CodeVisitor::begin();
  // Counter 7 gives the field rSC7, which the counters class must declare as a static int, or the
  // instrumented method fails to link it at run time.
  const std::string field = COUNTER_PREFIX + std::to_string(counter_);
  segments_.open();
  // A plain increment, as the counter classes of the capture engine make
  // it: counts of threads running at once may be lost, never a lock taken.
  getField(fieldRef(COUNTERS_CLASS, field, "I"), true);
  loadConstant(RUD::Java::Int(1));
  binaryArithmetic(RUD::Opcodes::iadd);
  setField(fieldRef(COUNTERS_CLASS, field, "I"), true);
  segments_.close();
}

const char* const ContextEntryVisitor::HOOK_CLASS = "com/dunmere/lorvik/agent/a/x/CX";
const char* const ContextEntryVisitor::HOOK_METHOD = "e";
const char* const ContextEntryVisitor::HOOK_DESCRIPTOR = "(JZ)V";

ContextEntryVisitor::ContextEntryVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments, long long hash,
                                         bool strong)
    : RUD::CodeVisitor(next), segments_(segments), hash_(hash), strong_(strong) {}

void ContextEntryVisitor::begin() {
  RUD::CodeVisitor::begin();
  segments_.open();
  loadConstant(RUD::Java::Long(hash_));
  // The JVM passes a boolean as an int, so 1 or 0 matches the Z of the descriptor, after the long
  // for J.
  loadConstant(RUD::Java::Int(strong_ ? 1 : 0));
  invoke(RUD::Opcodes::invokestatic, methodRef(HOOK_CLASS, HOOK_METHOD, HOOK_DESCRIPTOR));
  segments_.close();
}
