#pragma once

// Placed in the class-loading methods of class loaders: every request for
// one of the agent's own Java classes (dotted names beginning
// "com.dunmere.lorvik.agent.") is answered from the boot class path,
// whatever the loader's own delegation rules (OSGi and JBoss Modules
// loaders do not delegate to the boot loader for every package). Code that
// the agent inserts into classes of such loaders must resolve the hook
// classes to the one copy the agent's native side talks to.

#include "instrumentation/visitors/InsertedLimits.h"

class ClassLoaderVisitor : public InsertingVisitor {
 public:
  static const char* const AGENT_PACKAGE_PREFIX;

  // framesNeeded: the class file has major version 50 or later, so the
  // inserted branch target needs a stack-map frame. nameSlot: the local
  // that holds the requested class name (1 in loadClass(String, boolean);
  // 2 in findClass(String moduleName, String name), whose module name may
  // be null).
  explicit ClassLoaderVisitor(bool framesNeeded, int nameSlot = 1);
  ClassLoaderVisitor(RUD::CodeVisitor& next, bool framesNeeded, int nameSlot = 1);
  ~ClassLoaderVisitor() override;

  void begin() override;

 private:
  bool framesNeeded_;
  int nameSlot_;
};
