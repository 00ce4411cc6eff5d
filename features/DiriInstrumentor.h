#pragma once

// The log-event hooks without the capture engine. Once a framework's bundle
// is complete in a loader, its dispatch class is retransformed; the agent's
// Java side hands the class bytes to XH.i, which reads them and calls
// instrument(). The class is chosen by its exact internal name, the method
// by its exact name and descriptor; the framework's visitor goes in front
// of the method's code without the enablement guard (the bundle is complete
// already, and nothing would raise a flag on this road), and the method's
// max stack grows by the row's allowance.
//
// log4j 2: Debian's 2.19 core Logger declares both "logMessage" and "log",
// and AbstractLogger's warn/error reach the second one; neither calls the
// other, so every event passes through exactly one of them. Both are
// rewritten, each with its own locals, so that each event gives one hit.
//
// Each rewritten method's block is reported as its inserted code (the
// method's instrumentation segments, in instructions of the new code): with
// the capture engine off nothing else tells a frame stopped at the block's
// call from the method's own instructions, so a hit located there could not
// be given the instruction the block stands in front of.

#include <string>
#include <vector>

#include "features/FeatureRewrite.h"

namespace RUD {
class Class;
}

class DiriInstrumentor {
 public:
  // The descriptors of log4j 2's two dispatch methods.
  static const char* const LOG4J2_LOG_MESSAGE_DESC;
  static const char* const LOG4J2_LOG_DESC;

  // The inserted code of each rewritten method.
  using Segments = FeatureRewrite::Segments;

  // True when a dispatch method of cls was rewritten (cls holds the new
  // code, and segments, when given, one entry per rewritten method); false
  // for any other class, or when no method matched or the visit failed
  // (segments then holds nothing to apply).
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className,
                         Segments* segments = nullptr);

  static bool handleJULFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                 Segments* segments = nullptr);
  static bool handleTinyLogFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                     Segments* segments = nullptr);
  static bool handleAclSimpleFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                       Segments* segments = nullptr);
  static bool handleSlf4jSimpleFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                         Segments* segments = nullptr);
  static bool handleAkkaFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                  Segments* segments = nullptr);
  static bool handleLogbackFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                     Segments* segments = nullptr);
  static bool handleLog4j2AndAsyncLog4j2Framework(RUD::Class& cls, int loaderIndex,
                                                  const std::string& className, Segments* segments = nullptr);
  static bool handleJBossFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                   Segments* segments = nullptr);
  static bool handleLog4jFramework(RUD::Class& cls, int loaderIndex, const std::string& className,
                                   Segments* segments = nullptr);
};
