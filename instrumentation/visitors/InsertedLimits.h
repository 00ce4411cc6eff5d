#pragma once

// What the code the visitors of one method's chain insert needs of the
// method's limits: the operand stack it pushes beyond the stack it finds
// where it goes, and the locals it adds. A method keeps its own limits
// unless inserted code needs more: HotSpot's first compiler inlines a
// callee only while its max stack and locals stay small (C1InlineStackLimit
// is 5 on JDK 17 and 25), so growing the limits of a method into which
// nothing was inserted costs inlining for nothing.
//
// A visitor that keeps an inserted value on the stack while the visitors
// behind it insert their own code (the copy of the exception at a throw,
// passed on to the report's call, before which another visitor stores a
// call-site number) holds it, and their needs count from above it. Where the
// stack's depth is known (0 at the method's entry, 1 at the start of an
// exception handler), a need is an absolute depth: it costs the method
// nothing when its own code already goes as deep.

#include "classfile/CodeVisitor.h"

class InsertedLimits {
 public:
  // The most any chain adds: what a visitor the agent does not know (a
  // feature visitor) may use.
  static constexpr int MOST_STACK = 5;
  static constexpr int MOST_LOCALS = 2;

  // Inserted code pushes up to `values` slots above the stack it finds
  // (a long or double counts two).
  void pushes(int values);
  // Inserted values kept on the stack while later code is inserted.
  void hold(int values) { held_ += values; }
  void release(int values) { held_ -= values; }
  // Inserted locals, added after the arguments.
  void addsLocals(int slots);
  // Code whose needs no visitor accounts for.
  void unknown();

  // Inserted code at a point where the stack holds exactly `depth` slots.
  class AtDepth {
   public:
    AtDepth(InsertedLimits* limits, int depth);
    ~AtDepth();
    AtDepth(const AtDepth&) = delete;
    AtDepth& operator=(const AtDepth&) = delete;

   private:
    InsertedLimits* limits_;
    bool outerKnown_;
    int outerBase_;
  };

  // The method's limits grown by what the inserted code needs.
  RUD::u2 stackFor(RUD::u2 maxStack) const;
  RUD::u2 localsFor(RUD::u2 maxLocals) const;

 private:
  int held_ = 0;
  bool depthKnown_ = false;
  int base_ = 0;        // where the depth is known: the depth below what is held
  int aboveFound_ = 0;  // the most pushed above a stack of unknown depth
  int deepest_ = 0;     // the deepest stack reached where the depth is known
  int locals_ = 0;
};

// A visitor that inserts code and tells the method's limits what it needs;
// without limits to tell (a chain run for a test, say) it only inserts.
class InsertingVisitor : public RUD::CodeVisitor {
 public:
  InsertingVisitor() = default;
  explicit InsertingVisitor(RUD::CodeVisitor& next) : RUD::CodeVisitor(next) {}

  void useLimits(InsertedLimits* limits) { limits_ = limits; }
  InsertedLimits* limits() const { return limits_; }

 protected:
  void pushes(int values) {
    if (limits_ != nullptr) limits_->pushes(values);
  }
  void hold(int values) {
    if (limits_ != nullptr) limits_->hold(values);
  }
  void release(int values) {
    if (limits_ != nullptr) limits_->release(values);
  }

 private:
  InsertedLimits* limits_ = nullptr;
};
