// The three configuration sources, fed through their process-input seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/AgentOptions.h"
#include "config/EnvOptions.h"
#include "config/ProcessInputs.h"
#include "config/java/JVMOptions.h"

namespace {

using Map = std::map<std::string, std::string>;

// A made-up environment keeps a case independent of the variables set where the tests run.
ProcessInputs environmentOf(const Map& variables) {
  ProcessInputs inputs;
  inputs.environment = variables;
  return inputs;
}

// The first argument is the program name, which JVMOptions keeps as the executable. Variables
// default to none, so option variables of the machine running the tests cannot slip into a case.
ProcessInputs commandLineOf(const std::vector<std::string>& args, const Map& variables = {}) {
  ProcessInputs inputs;
  inputs.commandLine = args;
  inputs.environment = variables;
  return inputs;
}

}  // namespace

TEST(AgentOptionsTest, ItemsOfTheOptionString) {
  // Items are cut at commas and trimmed at their outer ends, and blank ones are dropped, as ",,"
  // and the closing ", ," show. Each item is then split at its first "=", so c=x=y gives c the
  // value x=y. The test for an existing prefix is case-sensitive, which is why Kavrin.quenta.h
  // gets the prefix in front of its own.
  AgentOptions::initialize(" a=1 ,, b ,c=x=y , d = e ,a=2, kavrin.quenta.f=g,Kavrin.quenta.h=i,=j, ,");
  EXPECT_EQ(AgentOptions::options(), (Map{{"kavrin.quenta.a", "2"},  // the later item wins
                                          {"kavrin.quenta.b", ""},   // no "=": empty value
                                          {"kavrin.quenta.c", "x=y"},
                                          {"kavrin.quenta.d ", " e"},  // spaces next to "=" stay
                                          {"kavrin.quenta.f", "g"},    // already prefixed
                                          {"kavrin.quenta.Kavrin.quenta.h", "i"},
                                          {"kavrin.quenta.", "j"}}));
  EXPECT_TRUE(AgentOptions::hasOption("kavrin.quenta.b"));
  EXPECT_FALSE(AgentOptions::hasOption("b"));
  EXPECT_EQ(AgentOptions::getOption("kavrin.quenta.c"), "x=y");
  // An absent option reads the same as one with an empty value, such as b; only hasOption() tells
  // them apart.
  EXPECT_EQ(AgentOptions::getOption("kavrin.quenta.absent"), "");

  // A new initialize() replaces the earlier options and does not add to them.
  AgentOptions::initialize("");
  EXPECT_TRUE(AgentOptions::options().empty());
}

TEST(EnvOptionsTest, ArgsItemsAndPrefixedVariables) {
  // A variable counts when its name starts with VO_ in capitals. The rest of the name is put in
  // lower case, each underscore becomes a dot and the prefix goes in front: VO_MAX__DEPTH gives
  // kavrin.quenta.max..depth, with two dots for two underscores. VO_ARGS is treated twice, as a
  // variable like the others and as a list of items, where the later x=2 beats x=1.
  EnvOptions::initialize(environmentOf({
      {"VO_ARGS", "kavrin.quenta.collector.url=http://args, silent=1 ,kavrin.quenta.log.file=a,x=1,x=2"},
      {"VO_COLLECTOR_URL", "http://variable"},
      {"VO_Log_File", "from-variable"},
      {"VO_MAX__DEPTH", "3"},
      {"VO_PROFILERS", "p"},
      {"vo_lower", "ignored"},
      {"XVO_OTHER", "ignored"},
      {"HOME", "/home/someone"},
  }));
  EXPECT_EQ(EnvOptions::options(),
            (Map{
                {"kavrin.quenta.args",
                 "kavrin.quenta.collector.url=http://args, silent=1 ,kavrin.quenta.log.file=a,x=1,x=2"},
                {"kavrin.quenta.collector.url", "http://variable"},  // the variable beats the VO_ARGS item
                {"kavrin.quenta.log.file", "from-variable"},
                {"kavrin.quenta.max..depth", "3"},
                {"kavrin.quenta.profilers", "p"},
                {"silent", "1"},  // VO_ARGS keys stay as written
                {"x", "2"},
            }));
  EXPECT_EQ(EnvOptions::getOption("silent"), "1");
  EXPECT_FALSE(EnvOptions::hasOption("kavrin.quenta.silent"));

  EnvOptions::initialize(environmentOf({}));
  EXPECT_TRUE(EnvOptions::options().empty());
}

TEST(JVMOptionsTest, PropertiesClassPathMainClassAndApplicationArguments) {
  // The first word that is neither an option nor an option's value is the main class, and what
  // follows belongs to the application. That is why -Da=2 does not change the property a. The "::"
  // in the class path yields an empty entry, which is kept, and the class name is stored with
  // slashes.
  JVMOptions::initialize(commandLineOf(
      {"/usr/bin/java", "-Da=1", "-cp", "lib/x.jar::classes", "com.acme.Main", "-Da=2", "more"}));
  EXPECT_EQ(JVMOptions::executable(), "/usr/bin/java");
  EXPECT_EQ(JVMOptions::jvmProperties(), (Map{{"a", "1"}}));
  EXPECT_EQ(JVMOptions::classpath(), (std::set<std::string>{"", "classes", "lib/x.jar"}));
  EXPECT_EQ(JVMOptions::mainClassName(), "com/acme/Main");
  EXPECT_EQ(JVMOptions::appArgs(), (std::vector<std::string>{"-Da=2", "more"}));
  EXPECT_TRUE(JVMOptions::hasJvmArgument("-Da=1"));
  EXPECT_TRUE(JVMOptions::hasJvmArgument("-cp"));
  EXPECT_TRUE(JVMOptions::hasJvmArgument("com.acme.Main"));
  EXPECT_FALSE(JVMOptions::hasJvmArgument("lib/x.jar::classes"));  // consumed by -cp
  EXPECT_FALSE(JVMOptions::hasJvmArgument("more"));
  // The position counts from 0 and has to match together with the text: "more" is at 1, position 0
  // holds -Da=2 and position 2 is past the end.
  EXPECT_TRUE(JVMOptions::hasAppArgument(1, "more"));
  EXPECT_FALSE(JVMOptions::hasAppArgument(2, "more"));
  EXPECT_FALSE(JVMOptions::hasAppArgument(0, "more"));
  // The marker text proves that the output argument is written only when an argument matches.
  std::string found = "untouched";
  EXPECT_TRUE(JVMOptions::jvmArgumentStartingWith("-D", found));
  EXPECT_EQ(found, "-Da=1");
  found = "untouched";
  EXPECT_FALSE(JVMOptions::jvmArgumentStartingWith("-X", found));
  EXPECT_EQ(found, "untouched");
}

TEST(JVMOptionsTest, ArgumentRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    Map properties;
    std::string mainClass;
    std::string mainJar;
    std::vector<std::string> appArgs;
  };
  // A "--" option without "=" takes the next word as its value, unless that word is an option
  // itself or there is none: --enable-preview before -jar gets an empty value. After -jar only the
  // file name of the path is kept and no main class is set. Words starting with "@" add nothing
  // before the main class or -jar, but after the main class they are ordinary application
  // arguments.
  const std::vector<Case> cases = {
      {"-D alone and -D=",
       {"-D", "-D=x", "-Dname", "-Dk=v=w", "-D=", "-Dk2="},
       {{"name", ""}, {"k", "v=w"}, {"k2", ""}},
       "",
       "",
       {}},
      {"-- option with a separate value",
       {"--add-opens", "java.base/java.lang=ALL", "Main"},
       {{"--add-opens", "java.base/java.lang=ALL"}},
       "Main",
       "",
       {}},
      {"-- option with =",
       {"--module-path=/m", "--x==y"},
       {{"--module-path", "/m"}, {"--x", "=y"}},
       "",
       "",
       {}},
      {"-- option before -jar",
       {"--enable-preview", "-jar", "/opt/app/app.jar", "arg"},
       {{"--enable-preview", ""}},
       "",
       "app.jar",
       {"arg"}},
      {"-- option last", {"--flag"}, {{"--flag", ""}}, "", "", {}},
      {"-jar last", {"-Dp=1", "-jar"}, {{"p", "1"}}, "", "", {}},
      {"-jar without a folder", {"-jar", "app.jar", "-Dq=2"}, {}, "", "app.jar", {"-Dq=2"}},
      {"unknown options", {"-Xmx1g", "-XX:+UseG1GC", "-verbose:gc", "pkg.Main"}, {}, "pkg/Main", "", {}},
      {"argument files before the main class",
       {"@/tmp/cp args", "-Dp=1", "@opts", "app.Main", "@x"},
       {{"p", "1"}},
       "app/Main",
       "",
       {"@x"}},
      {"an argument file holding everything", {"@/opt/app/java.args"}, {}, "", "", {}},
      {"an argument file before -jar", {"@opts", "-jar", "app.jar"}, {}, "", "app.jar", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows leave out the program name, so it is put in front here; otherwise a row's first
    // argument would be taken for the executable.
    std::vector<std::string> args = {"java"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    JVMOptions::initialize(commandLineOf(args));
    EXPECT_EQ(JVMOptions::jvmProperties(), c.properties);
    EXPECT_EQ(JVMOptions::mainClassName(), c.mainClass);
    EXPECT_EQ(JVMOptions::mainJarName(), c.mainJar);
    EXPECT_EQ(JVMOptions::appArgs(), c.appArgs);
  }
}

TEST(JVMOptionsTest, OptionVariablesComeAfterTheCommandLine) {
  const std::vector<std::string> args = {"java", "-Dp=cmd", "-Donly.cmd=1", "app.Main"};
  // The sources are read in the order command line, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, and a later
  // one overwrites: p goes from cmd to tool to java. Properties named only once, such as only.cmd
  // and tool, survive. Runs of spaces and tabs separate words.
  JVMOptions::initialize(commandLineOf(
      args, {{"JAVA_TOOL_OPTIONS", "  -Dp=tool   -Dtool=1\t"}, {"_JAVA_OPTIONS", "-Dp=java -Dspaced=a b"}}));
  EXPECT_EQ(JVMOptions::jvmProperties(),
            (Map{{"only.cmd", "1"}, {"p", "java"}, {"spaced", "a"}, {"tool", "1"}}));
  // No quoting: "b" is a word of its own, the main class of that pass.
  EXPECT_EQ(JVMOptions::mainClassName(), "b");

  // When a variable names a main class, that class and its arguments replace those of the command
  // line, while the executable stays the command line's.
  JVMOptions::initialize(commandLineOf(args, {{"JAVA_TOOL_OPTIONS", "-Dp=tool other.Main extra"}}));
  EXPECT_EQ(JVMOptions::jvmProperty("p", "none"), "tool");
  EXPECT_EQ(JVMOptions::mainClassName(), "other/Main");
  EXPECT_EQ(JVMOptions::appArgs(), (std::vector<std::string>{"extra"}));
  EXPECT_EQ(JVMOptions::executable(), "java");
}

TEST(JVMOptionsTest, JdkJavaOptionsComeBeforeTheCommandLineUnderTheJavaLauncherOnly) {
  const Map variables = {{"JDK_JAVA_OPTIONS", " -Dp=jdk  -Xshare:off -Djdk.only=1 "}};
  JVMOptions::initialize(commandLineOf({"/opt/jdk/bin/java", "-Dp=cmd", "app.Main", "x"}, variables));
  // The launcher puts the variable's options first: the command line's own win.
  EXPECT_EQ(JVMOptions::jvmProperties(), (Map{{"jdk.only", "1"}, {"p", "cmd"}}));
  EXPECT_TRUE(JVMOptions::hasJvmArgument("-Xshare:off"));
  EXPECT_EQ(JVMOptions::mainClassName(), "app/Main");
  EXPECT_EQ(JVMOptions::appArgs(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(JVMOptions::executable(), "/opt/jdk/bin/java");

  // Other JDK tools ignore the variable, and so does the agent in them.
  for (const char* tool : {"/opt/jdk/bin/javac", "javadoc", "/opt/myjava"}) {
    // The path /opt/myjava ends in "java" and javadoc begins with it, so these tools show that the
    // whole file name has to match.
    JVMOptions::initialize(commandLineOf({tool, "-J-Dp=cmd", "A.java"}, variables));
    EXPECT_FALSE(JVMOptions::hasJvmProperty("jdk.only")) << tool;
    EXPECT_FALSE(JVMOptions::hasJvmArgument("-Xshare:off")) << tool;
  }
}

TEST(JVMOptionsTest, AFlagIsOffByTheJvmsValueAndByTheCommandLineOnlyWhenTheJvmCannotTell) {
  using Zor::VM::JVMFlags;
  struct Case {
    const char* name;
    JVMFlags::Value jvm;
    std::vector<std::string> args;
    bool off;
  };
  for (const Case& c : {
           Case{"off in the JVM, set outside the command line", JVMFlags::Value::Off, {"java", "Main"}, true},
           Case{"on in the JVM although the command line has the option (undone later)",
                JVMFlags::Value::On,
                {"java", "-Xshare:off", "-Xshare:auto", "Main"},
                false},
           Case{
               "unreadable, option present", JVMFlags::Value::Unknown, {"java", "-Xshare:off", "Main"}, true},
           Case{"unreadable, option absent", JVMFlags::Value::Unknown, {"java", "Main"}, false},
           Case{"unreadable, option only among the application's arguments",
                JVMFlags::Value::Unknown,
                {"java", "Main", "-Xshare:off"},
                false},
       }) {
    JVMOptions::initialize(commandLineOf(c.args));
    // This form is handed the JVM's answer, which lets the table try On and Off although no JVM
    // runs here. The form used below looks the flag up by name.
    EXPECT_EQ(JVMOptions::jvmFlagOff(c.jvm, "-Xshare:off"), c.off) << c.name;
  }

  // This process has no JVM library: the flag is unknown to the JVM layer and
  // the command line decides, as before the JVM's values were read.
  ASSERT_EQ(JVMFlags::boolFlag("UseSharedSpaces"), JVMFlags::Value::Unknown);
  JVMOptions::initialize(commandLineOf({"java", "-Xshare:off", "Main"}));
  EXPECT_TRUE(JVMOptions::jvmFlagOff("UseSharedSpaces", "-Xshare:off"));
  JVMOptions::initialize(commandLineOf({"java", "Main"}));
  EXPECT_FALSE(JVMOptions::jvmFlagOff("UseSharedSpaces", "-Xshare:off"));
}

TEST(JVMOptionsTest, AgentsErrorFileAndCompileThreshold) {
  // Both -agentpath and -agentlib fill the native agents, and -javaagent has a set of its own. An
  // agent's text is split at its first "=", so the options of the first agent stay whole as
  // a=1,b=2. The %p in the error file is not expanded. The threshold " -1500x" reads as -1500: the
  // leading space is skipped and reading stops at the x.
  JVMOptions::initialize(
      commandLineOf({"java", "-agentpath:/opt/v/libQuenta.so=a=1,b=2", "-agentlib:jdwp=transport=dt_socket",
                     "-agentlib:hprof", "-javaagent:/opt/JRebel/jrebel.jar", "-XX:ErrorFile=/tmp/hs_%p.log",
                     "-XX:CompileThreshold= -1500x", "M"}));
  EXPECT_EQ(JVMOptions::nativeAgents(),
            (std::set<JVMOptions::Agent>{
                {"/opt/v/libQuenta.so", "a=1,b=2"}, {"jdwp", "transport=dt_socket"}, {"hprof", ""}}));
  EXPECT_EQ(JVMOptions::javaAgents(), (std::set<JVMOptions::Agent>{{"/opt/JRebel/jrebel.jar", ""}}));
  EXPECT_TRUE(JVMOptions::jrebelAgentPresent());
  EXPECT_EQ(JVMOptions::errorFile(), "/tmp/hs_%p.log");
  EXPECT_EQ(JVMOptions::compileThreshold(), -1500);

  // Text without a number gives 0, and numbers beyond 32 bits are held at the nearer end of the
  // range instead of wrapping.
  const std::vector<std::pair<std::string, int32_t>> thresholds = {
      {"abc", 0},
      {"+42", 42},
      {"", 0},
      {"99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999", std::numeric_limits<int32_t>::min()}};
  for (const auto& [text, expected] : thresholds) {
    JVMOptions::initialize(commandLineOf({"java", "-XX:CompileThreshold=" + text}));
    EXPECT_EQ(JVMOptions::compileThreshold(), expected) << text;
  }
  JVMOptions::initialize(commandLineOf({"java", "-javaagent:/opt/JRebel.jar"}));
  EXPECT_FALSE(JVMOptions::jrebelAgentPresent());  // case-sensitive
  // Without the option the answer is 10000, unlike an option with an empty or unreadable value,
  // which gives 0.
  EXPECT_EQ(JVMOptions::compileThreshold(), 10000);
}

TEST(JVMOptionsTest, PropertyQueries) {
  JVMOptions::initialize(commandLineOf({"java", "-Dt=true", "-Done=1", "-DT=TRUE", "-Dempty="}));
  // Property names keep their case, so t and T are two properties. As a value, "1" also counts as
  // enabled, but "TRUE" does not.
  EXPECT_TRUE(JVMOptions::isJvmPropertyEnabled("t"));
  EXPECT_TRUE(JVMOptions::isJvmPropertyEnabled("one"));
  EXPECT_FALSE(JVMOptions::isJvmPropertyEnabled("T"));  // exactly "true" only
  EXPECT_FALSE(JVMOptions::isJvmPropertyEnabled("absent"));
  EXPECT_TRUE(JVMOptions::hasJvmProperty("empty"));
  // The default stands in only for a property that is missing; one that is set to nothing answers
  // its empty text.
  EXPECT_EQ(JVMOptions::jvmProperty("empty", "default"), "");
  EXPECT_EQ(JVMOptions::jvmProperty("absent", "default"), "default");
}

TEST(JVMOptionsTest, EmptyInputs) {
  // Here even the program name is missing, so the parser has to cope with a command line that has
  // no first element.
  JVMOptions::initialize(ProcessInputs());
  EXPECT_EQ(JVMOptions::executable(), "");
  EXPECT_TRUE(JVMOptions::jvmProperties().empty());
  EXPECT_TRUE(JVMOptions::appArgs().empty());
}

TEST(ProcessInputsTest, TheRunningProcess) {
  ProcessInputs inputs = ProcessInputs::current();
  ASSERT_FALSE(inputs.commandLine.empty());
  // Ties the test to the name of its own binary: renaming the config_tests program makes this
  // check fail.
  EXPECT_NE(inputs.commandLine.front().find("config_tests"), std::string::npos);
  // Needs PATH to be set where the tests run, because std::getenv gives null for an unset variable
  // and a std::string cannot be built from null.
  EXPECT_EQ(inputs.getEnv("PATH"), std::string(std::getenv("PATH")));
  EXPECT_EQ(inputs.getEnv("OSTREL_SURELY_UNSET_VARIABLE"), "");
}
