#pragma once

// Rewrites one method of a class being transformed: gives a method of a user
// class its frame id and context, builds the chain of code visitors that
// decides what is inserted, runs the method's code through it, and grows
// the method's limits by what the inserted code needs (a method into which
// nothing is inserted keeps its own).
//
// Chains, outermost first (F: the feature visitors, possibly none):
//   frame-tracked method:           Athrow, F, RozLocals, [ClassLoader], AdjustArguments
//   other method with handlers:     Athrow, F, ShadowFrame, [ClassLoader], AdjustArguments
//   other method without handlers:  Athrow, F, [ClassLoader], AdjustArguments
// Throwable constructors add Exception outside Athrow; Thread's
// constructors, dispatchUncaughtException and uncaughtException add their
// visitor outermost.

#include <cstdint>
#include <string>

#include "classfile/Class.h"

class InstrumentationProfile;

// What the check for plain code found for each method reference of one
// class's pool, by slot, on the first call of it: a class's methods call
// the same few methods again and again. Taken from the class's own memory
// on first use, for the slots the pool had then; kept for the length of
// the class's rewrite.
struct CheckedCalls {
  unsigned char* verdicts = nullptr;  // by slot; 0 while not checked
  size_t count = 0;
};

class MethodInstrumentor {
 public:
  MethodInstrumentor(InstrumentationProfile& profile, RUD::Method& method, int optimization);

  bool apply();
  bool isClassLoaderIgnoredMethod() const;
  // The local of the requested class name in a class-loading method that
  // gets the class-loader visitor; -1 for any other method.
  int classLoaderNameSlot() const;

  int frameId() const { return frameId_; }
  int contextType() const { return contextType_; }
  long long contextHash() const { return contextHash_; }
  std::string methodKey() const;

  // True when the visit of this method's code through the chain of a
  // method without frame id, handlers, or class-loader, Throwable, Thread
  // and feature visitors could insert nothing: no throw instruction, no
  // call of a protected exception's constructor, no switch whose form or
  // padding the code's writer would change, and every local-variable
  // table entry of an argument starting at the code's start (the argument
  // visitor would move it there). False whenever the code or its tables
  // cannot be read plainly, or a table was parsed already: the visit then
  // decides as always. With `calls`, each method reference is checked once
  // for all the class's methods that share it.
  static bool insertsNothing(const RUD::Method& method, const RUD::Code& code, const RUD::ConstPool& pool,
                             CheckedCalls* calls = nullptr);
  // The same answer read from the method's Code attribute as it lies in the
  // class bytes, without parsing the code; false when the code was parsed
  // already or its attribute's parts do not add up to its length.
  static bool insertsNothingUnparsed(RUD::Method& method, const RUD::ConstPool& pool,
                                     CheckedCalls* calls = nullptr);

 private:
  InstrumentationProfile* profile_;
  RUD::Method* method_;
  int32_t frameId_;
  int contextType_;
  long long contextHash_;
};
