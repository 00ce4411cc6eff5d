#pragma once

#include <functional>
#include <string>

#include "instrumentation/ClassCache.h"

// What breakpoint placement needs of one loaded class: the JVM's classes in
// the agent, hand-made ones in tests.
class BreakpointTarget {
 public:
  // hasLine(line): whether the method's line-number table, as the JVM
  // holds it, has an entry with exactly that line.
  using MethodStep = std::function<bool(const std::string& name, const std::string& descriptor,
                                        const std::function<bool(int line)>& hasLine)>;

  virtual ~BreakpointTarget() = default;
  virtual const std::string& internalName() = 0;
  // The class's native record, made on first use when create is true; null
  // when the class has none (or none yet and create is false). Valid while
  // this object lives.
  virtual ClassCache* cache(bool create) = 0;
  // Calls step for each method in the class's order until it answers false.
  virtual void walkMethods(const MethodStep& step) = 0;
  virtual bool retransform() = 0;
};

class BreakpointsUtil {
 public:
  // Whether a breakpoint of the file may lie in the class: the path cut at
  // its last "." ends with the class name cut at its first "$" (so the
  // nested classes of a file match it too).
  static bool potentialMatchingClass(const std::string& filePath, const std::string& classInternalName);
  // Whether any breakpoint of the set may lie in the class.
  static bool anyMatchingClass(const ClassCache::BreakpointSet& all, const std::string& classInternalName);
  // Places the breakpoints of all that match the class: each line goes to
  // the first method (in the class's order) whose line table has exactly
  // that line, and a line claimed by two breakpoints to the first in set
  // order. The placed breakpoints go into classSet and their ids into
  // classMapping under (method name, descriptor); true when any was placed.
  static bool hasPotentialBreakpoints(BreakpointTarget& cls, const ClassCache::BreakpointSet& all,
                                      ClassCache::BreakpointSet& classSet,
                                      ClassCache::BreakpointMapping& classMapping);
};
