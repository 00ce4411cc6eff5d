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

#include <string>

namespace RUD {
class Class;
}

class DiriInstrumentor {
 public:
  // The descriptors of log4j 2's two dispatch methods.
  static const char* const LOG4J2_LOG_MESSAGE_DESC;
  static const char* const LOG4J2_LOG_DESC;

  // True when a dispatch method of cls was rewritten (cls holds the new
  // code); false for any other class, or when no method matched or the
  // visit failed.
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className);

  static bool handleJULFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleTinyLogFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleAclSimpleFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleSlf4jSimpleFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleAkkaFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleLogbackFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleLog4j2AndAsyncLog4j2Framework(RUD::Class& cls, int loaderIndex,
                                                  const std::string& className);
  static bool handleJBossFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleLog4jFramework(RUD::Class& cls, int loaderIndex, const std::string& className);
};
