#pragma once

// The error-response hook: in front of the container response's
// sendError(int, String) (local 1 the status, local 2 the message):
//     <enablement guard>
//     iload 1; sipush 400; if_icmplt skip
//     iload 1; aload 2; invokestatic RH.h(ILjava/lang/String;)V
//   skip:                                   (the method's entry frame)
// so every status of 400 and above is reported before sendError does
// anything, and the method then runs unchanged. No handler: an exception
// from RH.h leaves sendError as its own.

#include <string>

#include "features/GuardedVisitor.h"

namespace RUD {
class Class;
}

class DozedVisitor : public GuardedVisitor {
 public:
  static constexpr int INSTRUMENTER_ID = 7;
  static const char* const HANDLER_CLASS;
  static const char* const HANDLER_METHOD;
  static const char* const HANDLER_DESC;
  // The lowest status reported.
  static constexpr int LOWEST_ERROR_STATUS = 400;

  DozedVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className);
  DozedVisitor(int loaderIndex, const std::string& className);
  ~DozedVisitor() override;

  void begin() override;
};

// The hook without the capture engine, from the Java side's instrumentor
// callback (instrumenter type 7).
class DozedRudInstrumentor {
 public:
  static const char* const METHOD_NAME;
  static const char* const METHOD_DESC;
  // What the method's max stack grows by: the two values of the call.
  static constexpr int EXTRA_STACK = 2;

  // Rewrites the class's first sendError(ILjava/lang/String;)V; true, with
  // the class unchanged, when it has none; false when the visit failed.
  // segments, when given, gets the block as the method's inserted code.
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                         FeatureRewrite::Segments* segments = nullptr);
};
