#pragma once

// The running JVM's version, read from HotSpot's own version text.

#include <string>

namespace Zor {
class Context;
namespace VM {
class Chassis;
}
}  // namespace Zor

class JVMDetector {
 public:
  // The Java major version of the JVM the agent runs in; -1 when unknown.
  static int majorVersion();
  static int majorVersion(const Zor::VM::Chassis& chassis);
  // HotSpot's version text ("" when the tables lack it).
  static std::string versionText(const Zor::VM::Chassis& chassis);
  // The major version in a version text: the number after "JRE (", with the
  // old "1.x" numbering read as x; -1 when there is none.
  static int parseMajorVersion(const std::string& text);
  // Logs the version text, or an error when the field is absent.
  static void logJavaVersion();
  // Whether the agent supports the running Java version.
  // Least form: every version is supported (the version checks come with
  // the JVM metrics).
  static bool isCompatibleJava(Zor::Context*) { return true; }
};
