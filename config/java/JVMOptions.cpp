#include "config/java/JVMOptions.h"

#include "config/LeadingInteger.h"
#include "config/OptionList.h"
#include "config/ProcessInputs.h"
#include "config/java/JVMPropertyCensor.h"
#include "platform/StringUtil.h"

struct JVMOptions::State {
  std::string executable;
  // Every argument before the main class or jar, the options themselves
  // included, but not the values that an option consumed.
  std::vector<std::string> jvmArgs;
  std::string errorFile;
  std::string mainClassName;
  std::string mainJarName;
  std::set<std::string> classpath;
  std::vector<std::string> appArgs;
  std::map<std::string, std::string> jvmProperties;
  std::set<Agent> nativeAgents;
  std::set<Agent> javaAgents;
  bool jrebelAgentPresent = false;
  int32_t compileThreshold = 10000;
  std::vector<std::string> credentials;
};

JVMOptions::State& JVMOptions::state() {
  // Never destroyed: read by agent threads that may outlive static destruction.
  static State* current = new State();
  return *current;
}

void JVMOptions::initialize() {
  initialize(ProcessInputs::current());
}

void JVMOptions::initialize(const ProcessInputs& inputs) {
  State& s = state();
  s = State();
  if (!inputs.commandLine.empty()) s.executable = inputs.commandLine.front();
  // The java launcher (and no other JDK tool) puts this variable's options in
  // front of its command line, so the command line's own options replace them.
  if (launchedByJava(s.executable)) parse(optionWords(inputs.getEnv("JDK_JAVA_OPTIONS")));
  if (!inputs.commandLine.empty()) {
    parse(std::vector<std::string>(inputs.commandLine.begin() + 1, inputs.commandLine.end()));
  }
  // The JVM reads these as well; a later pass replaces the same property of an
  // earlier one.
  for (const char* variable : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS"})
    parse(optionWords(inputs.getEnv(variable)));
  for (const std::set<Agent>* agents : {&s.javaAgents, &s.nativeAgents}) {
    for (const Agent& agent : *agents) {
      if (StringUtil::contains(agent.first, "jrebel")) s.jrebelAgentPresent = true;
    }
  }
}

std::vector<std::string> JVMOptions::optionWords(const std::string& text) {
  // Blank-separated, without quoting: a value with a blank is cut in two.
  return StringUtil::split(text, " ", StringUtil::SKIP_EMPTY | StringUtil::TRIM);
}

bool JVMOptions::launchedByJava(const std::string& executable) {
  const std::string::size_type slash = executable.rfind('/');
  return executable.substr(slash == std::string::npos ? 0 : slash + 1) == "java";
}

JVMOptions::Agent JVMOptions::agentOf(const std::string& arg) {
  std::string rest = arg.substr(arg.find(':') + 1);
  std::string::size_type equals = rest.find('=');
  if (equals == std::string::npos) return {rest, std::string()};
  return {rest.substr(0, equals), rest.substr(equals + 1)};
}

void JVMOptions::parse(const std::vector<std::string>& args) {
  State& s = state();
  JVMPropertyCensor::credentialsInArguments(args, s.credentials);
  bool applicationMode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (applicationMode) {
      s.appArgs.push_back(arg);
      continue;
    }
    s.jvmArgs.push_back(arg);
    const bool hasNext = i + 1 < args.size();
    if (StringUtil::startsWith(arg, "-XX:CompileThreshold=")) {
      s.compileThreshold = LeadingInteger::read32(arg.substr(21));
    } else if (StringUtil::startsWith(arg, "-XX:ErrorFile=")) {
      s.errorFile = arg.substr(14);
    } else if (StringUtil::startsWith(arg, "-D")) {
      std::string::size_type equals = arg.find('=', 2);
      std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      if (!name.empty()) {
        s.jvmProperties[name] = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
      }
    } else if (StringUtil::startsWith(arg, "-agentlib:") || StringUtil::startsWith(arg, "-agentpath:")) {
      s.nativeAgents.insert(agentOf(arg));
    } else if (StringUtil::startsWith(arg, "-javaagent:")) {
      s.javaAgents.insert(agentOf(arg));
    } else if (arg == "-cp" || arg == "-classpath" || arg == "--class-path") {
      if (hasNext) {
        const std::string& path = args[++i];
        for (const std::string& entry : StringUtil::split(path, ":", 0)) s.classpath.insert(entry);
      }
    } else if (arg == "-jar") {
      applicationMode = true;
      if (hasNext) {
        const std::string& jar = args[++i];
        std::string::size_type slash = jar.rfind('/');
        s.mainJarName = slash == std::string::npos ? jar : jar.substr(slash + 1);
      }
    } else if (StringUtil::startsWith(arg, "--")) {
      std::string::size_type equals = arg.find('=', 2);
      if (equals != std::string::npos) {
        s.jvmProperties[arg.substr(0, equals)] = arg.substr(equals + 1);
      } else if (hasNext && !StringUtil::startsWith(args[i + 1], "-")) {
        s.jvmProperties[arg] = args[++i];
      } else {
        s.jvmProperties[arg] = std::string();
      }
    } else if (StringUtil::startsWith(arg, "@")) {
      // An argument file: the java launcher has already put its words in
      // the JVM's arguments, but the process's command line still shows the
      // file's name. No class name begins with "@", so it is never the main
      // class; the words inside it are not read (a main class named only
      // there leaves the default name to the jar, as with no main class).
    } else if (!StringUtil::startsWith(arg, "-")) {
      s.mainClassName = StringUtil::replace(arg, ".", "/");
      applicationMode = true;
    }
  }
}

std::string JVMOptions::executable() {
  return state().executable;
}
std::string JVMOptions::errorFile() {
  return state().errorFile;
}
std::string JVMOptions::mainClassName() {
  return state().mainClassName;
}
std::string JVMOptions::mainJarName() {
  return state().mainJarName;
}
const std::set<std::string>& JVMOptions::classpath() {
  return state().classpath;
}
const std::set<JVMOptions::Agent>& JVMOptions::nativeAgents() {
  return state().nativeAgents;
}
const std::set<JVMOptions::Agent>& JVMOptions::javaAgents() {
  return state().javaAgents;
}
const std::vector<std::string>& JVMOptions::appArgs() {
  return state().appArgs;
}
const std::map<std::string, std::string>& JVMOptions::jvmProperties() {
  return state().jvmProperties;
}
int32_t JVMOptions::compileThreshold() {
  return state().compileThreshold;
}
bool JVMOptions::jrebelAgentPresent() {
  return state().jrebelAgentPresent;
}
const std::vector<std::string>& JVMOptions::credentials() {
  return state().credentials;
}

bool JVMOptions::hasJvmArgument(const std::string& arg) {
  for (const std::string& candidate : state().jvmArgs) {
    if (candidate == arg) return true;
  }
  return false;
}

bool JVMOptions::jvmFlagOff(const char* flag, const std::string& argument) {
  return jvmFlagOff(Zor::VM::JVMFlags::boolFlag(flag), argument);
}

bool JVMOptions::jvmFlagOff(Zor::VM::JVMFlags::Value jvm, const std::string& argument) {
  switch (jvm) {
    case Zor::VM::JVMFlags::Value::Off:
      return true;
    case Zor::VM::JVMFlags::Value::On:
      return false;
    case Zor::VM::JVMFlags::Value::Unknown:
      break;
  }
  return hasJvmArgument(argument);
}

bool JVMOptions::jvmArgumentStartingWith(const std::string& prefix, std::string& out) {
  for (const std::string& candidate : state().jvmArgs) {
    if (StringUtil::startsWith(candidate, prefix)) {
      out = candidate;
      return true;
    }
  }
  return false;
}

bool JVMOptions::hasAppArgument(size_t index, const std::string& value) {
  const std::vector<std::string>& args = state().appArgs;
  return index < args.size() && args[index] == value;
}

bool JVMOptions::hasJvmProperty(const std::string& name) {
  return state().jvmProperties.count(name) != 0;
}

std::string JVMOptions::jvmProperty(const std::string& name, const std::string& defaultValue) {
  return OptionList::valueOf(state().jvmProperties, name, defaultValue);
}

bool JVMOptions::isJvmPropertyEnabled(const std::string& name) {
  auto found = state().jvmProperties.find(name);
  return found != state().jvmProperties.end() && (found->second == "true" || found->second == "1");
}
