#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jvm/hotspot/JVMFlags.h"

struct ProcessInputs;

// The JVM's own command line and the standard option variables, parsed in
// this order: JDK_JAVA_OPTIONS (only under the java launcher, the one tool
// that reads it), the command line, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS. Its "-D"
// properties are a configuration source; the rest (main class, jar, class
// path, agents, application arguments) serves the start-up report, the
// agent's name and the JVM checks. Filled once at load; read-only afterwards.
class JVMOptions {
 public:
  // An agent given with -agentlib:, -agentpath: or -javaagent:.
  using Agent = std::pair<std::string, std::string>;  // name, options

  // Parses the running process's command line and option variables.
  static void initialize();
  // Parses the given inputs (any earlier content is dropped).
  static void initialize(const ProcessInputs& inputs);

  static std::string executable();
  static std::string errorFile();
  // In internal form: "." replaced by "/".
  static std::string mainClassName();
  // The file name of the jar given after -jar.
  static std::string mainJarName();
  static const std::set<std::string>& classpath();
  static const std::set<Agent>& nativeAgents();
  static const std::set<Agent>& javaAgents();
  static const std::vector<std::string>& appArgs();
  static const std::map<std::string, std::string>& jvmProperties();
  static int32_t compileThreshold();
  static bool jrebelAgentPresent();
  // The credentials among these arguments (JVMPropertyCensor::
  // credentialsInArguments), each list read whole as the JVM got it: the
  // program's arguments too, which the JVM's properties do not hold, and
  // the value after a bare "--password" or "--token".
  static const std::vector<std::string>& credentials();

  static bool hasJvmArgument(const std::string& arg);
  // Whether the JVM runs with its boolean flag `flag` off. The JVM's own
  // value decides: options also reach it from argument files, launchers'
  // own options and the invocation API, which the command line does not
  // show, and a later option undoes an earlier one. Only when the JVM layer
  // cannot read the flag does `argument` among the JVM arguments decide.
  static bool jvmFlagOff(const char* flag, const std::string& argument);
  // The same with the JVM layer's reading of the flag given.
  static bool jvmFlagOff(Zor::VM::JVMFlags::Value jvm, const std::string& argument);
  // The first JVM argument beginning with prefix; false (out untouched) when none does.
  static bool jvmArgumentStartingWith(const std::string& prefix, std::string& out);
  static bool hasAppArgument(size_t index, const std::string& value);
  static bool hasJvmProperty(const std::string& name);
  // The property's value (also when empty), else defaultValue.
  static std::string jvmProperty(const std::string& name, const std::string& defaultValue);
  // The property exists and is exactly "true" or "1".
  static bool isJvmPropertyEnabled(const std::string& name);

 private:
  struct State;
  static State& state();
  static void parse(const std::vector<std::string>& args);
  static Agent agentOf(const std::string& arg);
  static std::vector<std::string> optionWords(const std::string& text);
  static bool launchedByJava(const std::string& executable);
};
