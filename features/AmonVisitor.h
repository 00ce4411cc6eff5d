#pragma once

// The web-application-name hook on HttpServlet.service(HttpServletRequest,
// HttpServletResponse): while the request is served, the serving thread's
// field "amn$" (added to java/lang/Thread by the agent) holds the request's
// context path; every way out of service sets it back to null.
//
//     <guard L1>  Thread.currentThread(); aload 1; getContextPath(); putfield Thread.amn$
//   L1:                                   (the method's entry frame F)
//     ... the method's own code, and before each of its returns:
//     <guard L>   Thread.currentThread(); aconst_null; putfield Thread.amn$
//   L:  return                            (F)
//   handler:                              (F + Throwable)
//     <guard L3>  Thread.currentThread(); aconst_null; putfield Thread.amn$
//   L3: athrow                            (F + Throwable)
//
// The constructor appends one catch-all entry to the method's exception
// table, behind the method's own entries, so that they keep precedence for
// their ranges: from the entry block's first instruction to the handler's.
// An exception caught inside service by the method's own handler therefore
// does not clear the field; anything that leaves the method, an exception of
// the inserted code included, runs the clearing block and is rethrown as it
// came. A nested service call on the same thread clears the field on its way
// out, for the rest of the outer call.

#include <string>

#include "features/GuardedVisitor.h"

namespace RUD {
class Class;
class Code;
class ExceptionHandler;
}  // namespace RUD

class AmonVisitor : public GuardedVisitor {
 public:
  static constexpr int INSTRUMENTER_ID = 18;
  static const char* const HTTP_SERVLET_CLASS_NAME;
  static const char* const HTTP_SERVLET_METHOD_NAME;
  static const char* const HTTP_SERVLET_METHOD_DESC;
  static const char* const THREAD_WEB_APP_NAME;
  static const char* const THREAD_WEB_APP_NAME_DESC;
  // The catch type of the added entry: none, so it catches anything.
  static const char* const FINALLY_EXCEPTION_HANDLERS;

  // Both append the catch-all entry to code's exception table at once.
  AmonVisitor(RUD::CodeVisitor& next, RUD::Code& code, int loaderIndex, const std::string& className);
  AmonVisitor(RUD::Code& code, int loaderIndex, const std::string& className);
  ~AmonVisitor() override;

  void begin() override;
  void methodReturn(const RUD::Java::Type& type) override;
  void end() override;

  // The clearing block; in the handler the exception lies on the stack.
  void prologueInstrumentation(bool inHandler);

 private:
  void loadCurrentThread();

  // Owned by the code's exception table.
  RUD::ExceptionHandler* finallyHandler_;
  RUD::Frame entryFrame_{false};
};

// The hook without the capture engine, from the Java side's instrumentor
// callback (instrumenter type 18).
class AmonRudInstrumentor {
 public:
  static const char* const SERVICE_NAME;
  static const char* const SERVICE_DESC;
  // What service's max stack grows by; at least the handler block's three
  // slots (the exception, the thread, null) whatever the method had.
  static constexpr int EXTRA_STACK = 2;
  static constexpr int HANDLER_STACK = 3;

  // Rewrites the class's first service of exactly that descriptor; true,
  // with the class unchanged, when it has none; false when the visit failed.
  // segments, when given, gets service's inserted code: the entry block,
  // each clearing block before a return, and the handler with its rethrow.
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                         FeatureRewrite::Segments* segments = nullptr);
};
