#pragma once

// The logging context marker: the MDC put methods of log4j and logback mark
// the thread-local in which the framework keeps its mapped diagnostic
// context, by setting the int field "pki$" that the agent adds to
// java/lang/ThreadLocal, while it is still 0: 2 for log4j, 1 for logback.
// The snapshot's thread-local encoder names a marked thread-local after its
// framework. The first framework to mark a thread-local wins; the test and
// the store are not atomic, and two threads that race store the same value.
//
// log4j's MDC.put0 (local 0 the MDC):
//     <enablement guard>
//     aload 0; getfield MDC.tlm; ifnull skip
//     aload 0; getfield MDC.tlm; checkcast ThreadLocalMap; getfield ThreadLocal.pki$; iconst_0; if_icmpne
//     skip aload 0; getfield MDC.tlm; checkcast ThreadLocalMap; iconst_2; putfield ThreadLocal.pki$
//   skip:                                         (the method's entry frame)
//
// logback's LogbackMDCAdapter.put, with T its thread-local field
// ("copyOnThreadLocal", or "copyOnInheritThreadLocal" before logback 1.1.4):
//     <enablement guard>
//     aload 0; getfield T; ifnull skip
//     aload 0; getfield T; getfield ThreadLocal.pki$; iconst_0; if_icmpne skip
//     aload 0; getfield T; iconst_1; putfield ThreadLocal.pki$
//   skip:
// The null test keeps an adapter whose field is not set yet from throwing
// NullPointerException out of the application's MDC.put. An adapter with
// neither field gets no code at all.

#include <string>

#include "features/GuardedVisitor.h"

namespace RUD {
class Class;
}

class TlpkCommon {
 public:
  static constexpr int INSTRUMENTER_ID = 9;
  static const char* const THREAD_LOCAL_CLASS_NAME;
  static const char* const THREAD_PKI_FIELD_NAME;
  static const char* const THREAD_PKI_FIELD_DESC;
  // The markers: 0 unmarked, 1 logback, 2 log4j.
  static constexpr int LOGBACK_MARK = 1;
  static constexpr int LOG4J_MARK = 2;
};

class TlpkLog4jVisitor : public GuardedVisitor {
 public:
  static const char* const LOG4J_MDC_CLASS_NAME;
  static const char* const LOG4J_MDC_THREAD_LOCAL_FIELD_NAME;
  static const char* const LOG4J_MDC_THREAD_LOCAL_FIELD_DESC;
  static const char* const LOG4J_PROPRIETARY_TLM_CLASS_NAME;

  TlpkLog4jVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className);
  TlpkLog4jVisitor(int loaderIndex, const std::string& className);
  ~TlpkLog4jVisitor() override;

  void begin() override;

 private:
  void loadThreadLocalMap();
};

class TlpkLogbackVisitor : public GuardedVisitor {
 public:
  static const char* const LOGBACK_MDC_ADAPTER_CLASS_NAME;
  static const char* const MDC_THREAD_LOCAL_PRIOR_1_1_4_FIELD_NAME;
  static const char* const MDC_THREAD_LOCAL_PRIOR_1_1_4_FIELD_DESC;
  static const char* const MDC_THREAD_LOCAL_AFTER_1_1_4_FIELD_NAME;
  static const char* const MDC_THREAD_LOCAL_AFTER_1_1_4_FIELD_DESC;
  // instType: no known field, the inheritable one (before 1.1.4), the plain one.
  enum InstType { NONE = 0, PRIOR_1_1_4 = 1, AFTER_1_1_4 = 2 };

  TlpkLogbackVisitor(RUD::CodeVisitor& next, RUD::Class& cls, int loaderIndex, const std::string& className);
  TlpkLogbackVisitor(RUD::Class& cls, int loaderIndex, const std::string& className);
  ~TlpkLogbackVisitor() override;

  // The adapter's first field, in declaration order, that is one of the two
  // thread-locals with its exact descriptor; NONE when there is none.
  static int getInstType(RUD::Class& cls);
  int instType() const { return instType_; }

  void begin() override;

 private:
  void loadThreadLocal();

  int instType_;
};

// The markers without the capture engine, from the Java side's instrumentor
// callback (instrumenter type 9).
class TlpkRudInstrumentor {
 public:
  static const char* const LOG4J_PUT_NAME;
  static const char* const LOG4J_PUT_DESC;
  static const char* const LOGBACK_PUT_NAME;
  static const char* const LOGBACK_PUT_DESC;
  // What the put method's max stack grows by: the block's deepest.
  static constexpr int EXTRA_STACK = 2;

  // By the class's own internal name: log4j's MDC or logback's adapter;
  // false for any other class. segments, when given, gets the block as the
  // put method's inserted code.
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                         FeatureRewrite::Segments* segments = nullptr);
  // True, with the class unchanged, when it has no put method of exactly
  // that name and descriptor; false when the visit failed.
  static bool log4jInstrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                              FeatureRewrite::Segments* segments = nullptr);
  static bool logbackInstrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                                FeatureRewrite::Segments* segments = nullptr);
};
