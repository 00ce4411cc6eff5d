#pragma once

// The test every feature hook starts with: while the feature's flag for the
// rewritten class in its loader is false, jump over the hook. The capture
// engine rewrites a library class at its first load, before anyone knows
// whether the feature's whole bundle of classes will be there in that
// loader; the flag is raised once it is (AODIManager::activateTransformation),
// with no retransformation. The flag is the static boolean field of a
// generated enablement class that the triple (loader index, class,
// feature id) was given.

#include <string>

#include "classfile/CodeVisitor.h"

class AODIManager;

class AodiHelper {
 public:
  // Emits "getstatic <enablement class>.<flag>:Z; ifeq skipLabel" through
  // visitor (six bytes, one stack slot); nothing when the triple has no
  // flag (its class could not be written), so the hook then runs on every
  // call. The caller made skipLabel and defines it after its hook.
  static void ifFlagEnabled(RUD::CodeVisitor& visitor, int loaderIndex, const std::string& className,
                            int instrumenterId, RUD::LabelId skipLabel);
  // The same with the flags of the given registry (tests).
  static void ifFlagEnabled(AODIManager& flags, RUD::CodeVisitor& visitor, int loaderIndex,
                            const std::string& className, int instrumenterId, RUD::LabelId skipLabel);
};
