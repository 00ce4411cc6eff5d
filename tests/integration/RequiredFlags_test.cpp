// The agent's required JVM options (class data sharing and type speculation
// off) decided by the JVM's own flags, in real JVMs through the loader: the
// options passed the ways launchers pass them start the agent, and a JVM
// that really runs with class data sharing gets the refusal line even when
// -Xshare:off is on its command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Named: the integration sources are compiled as one unit.
namespace required_flags_test {

const char kRefusal[] =
    "Varneth Agent does not support Class Data Sharing and Type Speculation. Please run with both flags: "
    "-XX:-UseTypeSpeculation -Xshare:off";

class RequiredFlags : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }
  std::string agentPath(const AgentInstallation& install) const {
    return agentPathOption(install.loader(), "collector.url=" + collector.baseUrl() +
                                                 ",token=t,application.name=flags-app,env.id=env-1,"
                                                 "deployment.name=1.0,log.limit=-1,shutdown.gracetime=0");
  }
  TestCollector::Collector collector;
};

TEST_F(RequiredFlags, TheJvmsOwnFlagsDecideHoweverTheOptionsArrive) {
  enum Launcher { kJava, kJavac };
  struct Case {
    const char* name;
    Launcher launcher;
    std::vector<std::string> options;  // before the agent's -agentpath ("@args": the argument file)
    std::map<std::string, std::string> environment;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"javac's -J options", kJavac, {"-J-Xshare:off", "-J-XX:-UseTypeSpeculation"}, {}, true},
      {"JDK_JAVA_OPTIONS", kJava, {}, {{"JDK_JAVA_OPTIONS", "-Xshare:off -XX:-UseTypeSpeculation"}}, true},
      {"an argument file", kJava, {"@args"}, {}, true},
      {"-Xshare:off undone by a later -Xshare:auto",
       kJava,
       {"-Xshare:off", "-XX:-UseTypeSpeculation", "-Xshare:auto"},
       {},
       false},
      {"javac with sharing on", kJavac, {"-J-XX:-UseTypeSpeculation"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInstallation install;
    const std::string work = install.dir.path();
    std::ofstream(work + "/args") << "-Xshare:off\n-XX:-UseTypeSpeculation\n";
    std::vector<std::string> args;
    for (const std::string& option : c.options)
      args.push_back(option == "@args" ? "@" + work + "/args" : option);
    std::map<std::string, std::string> environment = install.environment();
    environment.insert(c.environment.begin(), c.environment.end());
    ChildResult run;
    if (c.launcher == kJavac) {
      std::ofstream(work + "/Hello.java") << "class Hello { public static void main(String[] a) {} }\n";
      args.push_back("-J" + agentPath(install));
      for (const std::string& a : std::vector<std::string>{"-d", work + "/classes", work + "/Hello.java"})
        args.push_back(a);
      args.insert(args.begin(), javaHome() + "/bin/javac");
      run = runChild(args, std::chrono::seconds(120), environment);
    } else {
      // The required options only as the case passes them.
      run = runJava(JvmArgs("fixtures.AgentApp")
                        .withoutRequiredOptions()
                        .options(args)
                        .option(agentPath(install))
                        .arg("0"),
                    environment, std::chrono::seconds(120));
    }
    ASSERT_FALSE(run.timedOut);
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(run, log));
    // The program runs either way, the agent only beside it.
    EXPECT_EQ(run.exitCode, 0);
    if (c.launcher == kJavac) {
      EXPECT_TRUE(fs::exists(work + "/classes/Hello.class"));
    } else {
      EXPECT_TRUE(hasLine(run.out, "app done"));
    }
    if (c.runs) {
      EXPECT_THAT(run.err, Not(HasSubstr(kRefusal)));
      EXPECT_THAT(log, HasSubstr("Agent Mode: "));
      EXPECT_THAT(log, Not(HasSubstr("Dormant")));
    } else {
      EXPECT_EQ(countOf(run.err, kRefusal), 1u);
      EXPECT_THAT(log, Not(HasSubstr("Agent Mode: ")));
    }
  }
}

}  // namespace required_flags_test
