#pragma once

#include <string>

namespace Zor {
class Class;
}

// The filter answers the class-load pipeline asks for each class. The filter
// manager lives in a higher layer, so the agent library's top level installs
// it here at start-up. The base class is the answer used until then (and by
// unit tests): a class outside the JDK's and the agent's packages is in the
// filter and relevant, nothing is excluded or banned.
class ClassFilter {
 public:
  virtual ~ClassFilter() = default;

  virtual bool testInFilter(Zor::Class& cls);
  // The same answer for a class known by its internal name only.
  virtual bool testInFilter(const std::string& internalName) { return outsideJdkAndAgent(internalName); }
  virtual bool testExFilter(const std::string& name) { return false; }
  virtual bool isBanned(const std::string& name) { return false; }
  virtual bool testIsRelevant(Zor::Class& cls);

  // The installed filter (never null); install(nullptr) restores the base.
  static ClassFilter& get();
  static void install(ClassFilter* filter);

  // The base answer on a name: not a JDK or agent package.
  static bool outsideJdkAndAgent(const std::string& internalName);
};
