#pragma once

#include <string>
#include <vector>

namespace Zor {
class Context;
}

// The start-up report: written once into the agent log as the JVM's main
// thread starts, so that support staff see how the agent was set up (its
// configuration from every source, its features, the VM, the command line,
// the option variables, the machine, the operating system and the other
// agents in the JVM). Every secret value it shows, by the display rule of
// JVMPropertyCensor, reads "[REDACTED]". A failure ends only its own section.
class AgentProfiler {
 public:
  static void logAgentProfiling(Zor::Context* ctx);

  static void logAgentConfiguration();
  static void logAgentFileConfiguration();
  static void logAgentEnvConfiguration();
  static void logAgentJvmConfiguration();
  static void logAgentAcceptedConfiguration();
  static void logAgentFeatures();
  static void logVMInfo(Zor::Context* ctx);
  static void logCmdArgs();
  static void logEnvVars();
  static void logAgentMachineInfo();
  static void logOSInfo(Zor::Context* ctx);
  static void logAdditionalAgents(Zor::Context* ctx);

  // The arguments with their secrets hidden (JVMPropertyCensor::
  // displayArguments): the agent's own option string carries its token, a
  // program's "--password <value>" its password.
  static std::vector<std::string> sanitizeCommandLineArgs(const std::vector<std::string>& args);
  // "Time zone: GMT+5:30" for an offset east of UTC in seconds.
  static std::string timeZoneText(int offsetSeconds);

 private:
  static void logBoolAgentSetting(bool value, const std::string& name);
  static void logBoolAgentSetting(bool value, const std::string& name, const std::string& trueText,
                                  const std::string& falseText);
  static bool logProperty(Zor::Context* ctx, const char* property, const char* label);
};
