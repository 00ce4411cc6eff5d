#pragma once

// Placed in the constructors of java/lang/Thread: gives every new thread the
// integer stack ("iS$", 1024 ints) that the frame-registration code of
// rewritten methods indexes. The array is made right after the
// super-constructor call (java/lang/Object's), the first point where `this`
// may be written; a constructor that delegates to another Thread
// constructor makes none, so each thread gets exactly one.

#include "instrumentation/visitors/InsertedLimits.h"

class LiteModeStackAllocVisitor : public InsertingVisitor {
 public:
  static const char* const STACK_FIELD_NAME;
  static const char* const STACK_FIELD_DESC;
  static constexpr int STACK_SIZE = 1024;

  LiteModeStackAllocVisitor();
  explicit LiteModeStackAllocVisitor(RUD::CodeVisitor& next);
  ~LiteModeStackAllocVisitor() override;

  void newObject(const RUD::ConstantClass& type, bool array) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  using RUD::CodeVisitor::invoke;

 private:
  bool done_ = false;
  // Objects of class java/lang/Object made by this constructor and not yet
  // initialised: their <init> calls are not the super-constructor call.
  int pendingObjects_ = 0;
};
