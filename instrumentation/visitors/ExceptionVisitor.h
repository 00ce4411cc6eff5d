#pragma once

// Placed in the constructors of subclasses of java/lang/Throwable: before
// every return it stamps the new exception with its class's hash ("exh$"),
// optionally marks it ("iE$"), and, for protected exception classes,
// reports the finished construction ("EHcH").

#include "instrumentation/visitors/InsertedLimits.h"

class ExceptionVisitor : public InsertingVisitor {
 public:
  ExceptionVisitor(long long classHash, bool setFlag, bool report, bool threadRoute);
  ExceptionVisitor(RUD::CodeVisitor& next, long long classHash, bool setFlag, bool report, bool threadRoute);
  ~ExceptionVisitor() override;

  void methodReturn(const RUD::Java::Type& type) override;

 private:
  long long classHash_;
  bool setFlag_;
  bool report_;
  bool threadRoute_;
};
