#pragma once

// The recent-log hooks' 32 target methods, and their rewrite without the
// capture engine. Once a framework's bundle is complete in a loader, its
// logger class is retransformed; the agent's Java side hands the class
// bytes to CH.i, which reads them and calls instrument(). The class is
// chosen by its exact internal name, each method by its exact name and
// descriptor; the framework's visitor goes in front of the method's code
// without the enablement guard (the bundle is complete already, and nothing
// would raise a flag on this road), and the method's max stack is raised
// to at least the block's depth.

#include <cstddef>
#include <string>

#include "instrumentation/AODIManager.h"

namespace RUD {
class Class;
class CodeVisitor;
}  // namespace RUD
class ZozezuzVisitor;

class ZozezuzInstrumentor {
 public:
  enum Framework { LOGBACK, LOG4J, LOG4J2 };

  // One instrumented logging method: which visitor, version and (log4j)
  // fixed priority it gets, the least max stack the block needs without the
  // capture engine, and the factory the capture engine's road calls.
  struct Target {
    const char* cls;
    const char* method;
    const char* descriptor;
    Framework framework;
    int version;
    int priority;
    int minMaxStack;
    AODIManager::VisitorFactory factory;
  };

  static const char* const LOGBACK_LOGGER;
  static const char* const LOG4J_CATEGORY;
  static const char* const LOG4J2_ABSTRACT_LOGGER;

  // The 32 targets, in registration order.
  static const Target* targets(size_t& count);
  // The target's visitor over next (the guard on by default).
  static ZozezuzVisitor* makeVisitor(const Target& target, RUD::CodeVisitor& next, int loaderIndex,
                                     const std::string& className);

  // True when cls is one of the three logger classes and every one of its
  // targets that it has was rewritten (also when it has none); false for
  // any other class, or as soon as a visit fails (cls then holds methods
  // already rewritten and is to be discarded).
  static bool instrument(RUD::Class& cls, int loaderIndex, const std::string& className);

  static bool handleLogbackFrameworkZozezuz(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleLog4jFrameworkZozezuz(RUD::Class& cls, int loaderIndex, const std::string& className);
  static bool handleLog4j2FrameworkZozezuz(RUD::Class& cls, int loaderIndex, const std::string& className);

 private:
  static bool handleFramework(Framework framework, RUD::Class& cls, int loaderIndex,
                              const std::string& className);
};
