// The capture engine's transformer in real JVMs through the loader: classes
// in the filter that load before VM init are postponed and retransformed at
// VM init (superclass first), classes loaded later are rewritten as they
// load, JDK modules may call the agent's classes, dumps are written, the SDU
// class gets its supplied body, a banned class stays untouched, and filters
// that take the whole JDK in leave the JVM and the agent healthy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/ShippedDefaults.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Named: the integration sources are compiled as one unit.
namespace capture_engine_test {

const char kIdentity[] = "token=test-token,application.name=roz-app,env.id=env-1,deployment.name=1.0";

using Conf = std::map<std::string, std::string>;

// The agent installed with the user environment's configuration files.
struct Installation : AgentInstallation {
  explicit Installation(const Conf& userConf) : AgentInstallation(true, userConf) {}
  // The process's class-dump folder (user cache, "roz-classes" + pid).
  fs::path dumpDir() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(home) / ".kavrin" / "cache", error)) {
      if (entry.path().filename().string().rfind("roz-classes", 0) == 0) return entry.path();
    }
    return fs::path();
  }
};

// These runs register and read the agent log afterwards: without rotation the
// log files are not registered for removal at VM death.
const char kKeepLog[] = ",log.limit=-1";

std::vector<std::string> javaArgs(const Installation& install, const std::string& options,
                                  const std::vector<std::string>& properties = {},
                                  const std::vector<std::string>& program = {"fixtures.RozApp"}) {
  return JvmArgs(program.front())
      .options(properties)
      .agent(install.loader(), "collector.url=" + options + kKeepLog)
      .checkJni()
      .verifyAll()
      .args({program.begin() + 1, program.end()});
}

// n of "VMInit Retransform: Finished. Transformed [n] classes."; -1 when absent.
int retransformed(const std::string& log) {
  std::smatch m;
  static const std::regex finished("VMInit Retransform: Finished\\. Transformed \\[(\\d+)\\] classes\\.");
  return std::regex_search(log, m, finished) ? std::stoi(m[1]) : -1;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hits of the NullPointerException that java.io.File's constructor
// threw for RozApp's main, which caught it.
int hitsThrownByFile(const TestCollector::Collector& collector) {
  int found = 0;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    const auto& meta = hit.public_metadata();
    if (meta.hit_header().exception_header().exception_name() != "java/lang/NullPointerException") continue;
    if (meta.thread_list().threads_size() != 1) continue;
    const auto& frames = meta.thread_list().threads(0).stack().frames();
    if (frames.size() >= 2 && frames[0].class_name() == "java/io/File" &&
        frames[0].method_name() == "<init>" && frames[1].class_name() == "fixtures/RozApp" &&
        frames[1].method_name() == "main") {
      ++found;
    }
  }
  return found;
}

class CaptureEngine : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override { collector.stop(); }
  TestCollector::Collector collector;
};

// Three JDK classes loaded before VM init are named by the user's filters
// (FileInputStream extends InputStream); the application's own classes are
// in the filter by default and load after VM init.
const char kFilters[] =
    "filter-type: user\n"
    "classes:\n"
    "  - java.io.File\n"
    "  - java.io.FileInputStream\n"
    "  - java.io.InputStream\n";

// The capture engine's settings, as JVM properties (their lists are
// comma-separated, as the agent's options are).
const std::vector<std::string> kSettings = {
    "-Dkavrin.quenta.roz.verbose=true",
    "-Dkavrin.quenta.roz.write.classes=fixtures.RozApp,com.dunmere.lorvik.agent.a.zor.SDU",
    "-Dkavrin.quenta.roz.banned.classes=fixtures.RozApp$Banned",
    "-Dkavrin.quenta.roz.force.3rdparty.classes=fixtures.RozApp$Banned"};

TEST_F(CaptureEngine, RewritesUserAndJdkClassesAndRetransformsPostponedOnes) {
  Installation install(Conf{{"filters.yaml", kFilters}});
  // Hits from the first moment on: the throw inside java.io.File is one.
  std::vector<std::string> properties = kSettings;
  properties.push_back("-Dkavrin.quenta.disable.boot.time=true");
  ChildResult run = runJava(javaArgs(install, collector.baseUrl() + "," + kIdentity, properties),
                            install.environment(), std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run));

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("IllegalAccessError")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("VerifyError")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("WARNING in native method")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("WARNING: JNI")));
  // The retransformed File and java.logging's rewritten Level throw what
  // they always threw; File's throw site reported its exception to the
  // agent, whose hit names the constructor that threw, above main that
  // caught it.
  EXPECT_TRUE(hasLine(run.out, "R File threw=java.lang.NullPointerException"));
  EXPECT_EQ(hitsThrownByFile(collector), 1);
  EXPECT_TRUE(hasLine(run.out, "R Level threw=java.lang.IllegalArgumentException"));
  EXPECT_TRUE(hasLine(run.out, "R own threw=java.lang.IllegalArgumentException"));
  EXPECT_TRUE(hasLine(run.out, "R SDU backtrace=true overload=true"));
  EXPECT_TRUE(hasLine(run.out, "R hash keys same=true apart=true"));
  EXPECT_TRUE(hasLine(run.out, "R Banned ran"));
  // The superclass of FirstLoader is loaded from FirstLoader's load hook;
  // SecondLoader finds it resolved already. Both are class loaders.
  EXPECT_TRUE(hasLine(run.out, "R loaders=2"));
  for (const char* cls : {"BaseLoader", "FirstLoader", "SecondLoader"}) {
    EXPECT_THAT(log, HasSubstr(std::string("dCLE: ClassLoader detected: fixtures/RozApp$") + cls + "\n"))
        << cls;
  }

  for (const char* cls : {"java/io/File", "java/io/InputStream", "java/io/FileInputStream"}) {
    EXPECT_THAT(log, HasSubstr(std::string("Roz postponed user class: ") + cls + "\n")) << cls;
    EXPECT_THAT(log, HasSubstr(std::string("RT-SUP: About to retransform ") + cls + "...")) << cls;
  }
  const size_t super = log.find("RT-SUP: About to retransform java/io/InputStream...");
  const size_t sub = log.find("RT-SUP: About to retransform java/io/FileInputStream...");
  EXPECT_LT(super, sub);
  EXPECT_EQ(retransformed(log), 3);
  EXPECT_THAT(log, HasSubstr("V-INST: success transforming fixtures/RozApp\n"));
  EXPECT_THAT(log, Not(HasSubstr("Roz postponed user class: fixtures/RozApp")));
  EXPECT_THAT(log, HasSubstr("V-INST: Skipping transform-banned class: java/lang/Integer$IntegerCache"));
  EXPECT_THAT(log, HasSubstr("Roz banned class: fixtures/RozApp$Banned"));
  EXPECT_THAT(log, Not(HasSubstr("Roz 3rd party class: fixtures/RozApp$Banned")));
  EXPECT_THAT(log, Not(HasSubstr("Failed to instrument SDU class.")));

  const fs::path dumps = install.dumpDir();
  ASSERT_FALSE(dumps.empty());
  const std::string pre = fileText(dumps / "fixtures" / "RozApp.pre.class");
  const std::string post = fileText(dumps / "fixtures" / "RozApp.post.class");
  EXPECT_EQ(pre, fileText(fs::path(fixtureClasses()) / "fixtures" / "RozApp.class"));
  EXPECT_FALSE(post.empty());
  EXPECT_NE(pre, post);
  const std::string sdu = "com_dunmere_lorvik_agent_a_zor_SDU.class";
  EXPECT_FALSE(fileText(dumps / ("pre_" + sdu)).empty());
  EXPECT_FALSE(fileText(dumps / ("post_" + sdu)).empty());
  EXPECT_NE(fileText(dumps / ("pre_" + sdu)), fileText(dumps / ("post_" + sdu)));
}

// The user environment's "filters.yaml" in a real start: a file naming the
// application's package puts its classes in the filter, and a malformed
// one makes the agent dormant while the program runs on (a program that
// does not call the agent's classes, which a dormant agent never adds).
TEST_F(CaptureEngine, TheUserFiltersFileDecidesTheFirstClassInTheFilter) {
  struct FiltersCase {
    const char* name;
    const char* filtersFile;
    bool dormant;
    std::vector<std::string> program;
    const char* lastLine;
  };
  const std::vector<FiltersCase> cases = {
      {"the fixtures' package",
       "filter-type: user\npackages:\n  - fixtures\n",
       false,
       {"fixtures.RozApp"},
       "R Banned ran"},
      {"malformed", "filter-type: user\npackages: [fixtures\n", true, {"fixtures.AgentApp", "0"}, "app done"},
  };
  for (const FiltersCase& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install(Conf{{"filters.yaml", c.filtersFile}});
    ChildResult run = runJava(
        javaArgs(install, collector.baseUrl() + "," + kIdentity + ",shutdown.gracetime=0", {}, c.program),
        install.environment(), std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut);
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(run, log));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(hasLine(run.out, c.lastLine));
    if (c.dormant) {
      EXPECT_THAT(log, HasSubstr("Failed to load filters. Dormant."));
      EXPECT_THAT(log, Not(HasSubstr("CLM: The first class in the filter is: ")));
      EXPECT_THAT(log, Not(HasSubstr("Agent is enabled")));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Failed to load filters")));
      EXPECT_THAT(log, HasSubstr("CLM: The first class in the filter is: fixtures/"));
    }
  }
}

TEST_F(CaptureEngine, WithTheEngineOffNothingIsRetransformed) {
  Installation install(Conf{{"filters.yaml", kFilters}});
  ChildResult run = runJava(javaArgs(install, collector.baseUrl() + "," + kIdentity + ",roz=false"),
                            install.environment(), std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("IllegalAccessError")));
  EXPECT_TRUE(hasLine(run.out, "R Level threw=java.lang.IllegalArgumentException"));
  EXPECT_THAT(log, Not(HasSubstr("Roz postponed user class: ")));
  EXPECT_EQ(retransformed(log), 0);
}

// The filters the collector last sent, kept in the backend configuration:
// a list of packages without a filter type is a third-party list, so every
// other class, the JDK's own included, is in the filter. The lite-frame and
// hook calls then run inside rewritten ThreadLocal, Object and the rest of
// java.base, and must not call back into them.
TEST_F(CaptureEngine, TheJdkInTheFilterKeepsTheJvmAndTheAgentHealthy) {
  Installation install(Conf{});
  const fs::path backendConf = fs::path(install.home) / ".kavrin" / "backend" / "conf";
  fs::create_directories(backendConf);
  std::ofstream(backendConf / "filters.yaml") << "packages:\n  - com.example\n";
  ChildResult run = runJava(
      javaArgs(install, collector.baseUrl() + "," + kIdentity, {"-Dkavrin.quenta.disable.boot.time=true"}),
      install.environment(), std::chrono::seconds(180));
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run));
  EXPECT_EQ(run.exitCode, 0);
  for (const char* fault : {"StackOverflowError", "Exception in thread", "VerifyError",
                            "NoClassDefFoundError", "WARNING in native method", "WARNING: JNI"}) {
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(fault))) << fault;
  }
  EXPECT_TRUE(hasLine(run.out, "R File threw=java.lang.NullPointerException"));
  EXPECT_EQ(hitsThrownByFile(collector), 1);
  EXPECT_TRUE(hasLine(run.out, "R Level threw=java.lang.IllegalArgumentException"));
  EXPECT_TRUE(hasLine(run.out, "R thread local=kept caught=true"));
  EXPECT_TRUE(hasLine(run.out, "R Banned ran"));
  EXPECT_THAT(log, Not(HasSubstr("Dormant")));
  EXPECT_THAT(log, HasSubstr("Agent is enabled"));
  EXPECT_THAT(log, Not(HasSubstr("V-INST: transform failed")));
  // java.base's classes loaded before VM init (hundreds) were retransformed.
  EXPECT_GT(retransformed(log), 200);
}

// A program run twice with the same agent folders, nothing configured: the
// filters the test collector pushed at the first registration (the agent's
// shipped ones) are the backend filters of the second start, so the second
// start takes no more of the JDK for user code than the first.
TEST_F(CaptureEngine, ASecondStartWithTheCollectorsDefaultFiltersTakesNoJdkClassForUserCode) {
  Installation install(Conf{});
  const fs::path backendFilters = fs::path(install.home) / ".kavrin" / "backend" / "conf" / "filters.yaml";
  const std::string registration = ",token=t,application.name=twice-app,env.id=env-1,deployment.name=1.0";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::error_code error;
    fs::remove_all(install.logsDir(), error);  // this start's log only
    ChildResult run =
        runJava(javaArgs(install, collector.baseUrl() + registration, {},
                         {"fixtures.WaitingApp", "0", install.logsDir(), "Updated_Settings:_[_Filters_"}),
                install.environment(), std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut);
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(run));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(hasLine(run.out, "app done"));
    EXPECT_EQ(countOf(log, "CLM: The first class in the filter is: fixtures/WaitingApp"), 1u);
    // No class loaded before VM init (the JDK's own) was user code to put
    // off and rewrite at VM init.
    EXPECT_THAT(log, Not(HasSubstr("Roz postponed user class: ")));
    EXPECT_EQ(retransformed(log), 0);
    // The collector's filters, for the next start: the shipped third-party list.
    EXPECT_EQ(fileText(backendFilters), TestCollector::ShippedDefaults::filtersYaml());
  }
}

// The files below root as relative path -> content.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = fileText(entry.path());
  }
  return files;
}

// javac, a real program that loads and throws a great deal, compiles the
// stand-in's sources to the same class files under the agent (every class
// it loads rewritten, under full verification) as without it.
TEST_F(CaptureEngine, JavacUnderTheAgentCompilesTheSameClasses) {
  Installation install(Conf{});
  std::vector<std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(OSTREL_TEST_JAVA_SOURCES)) {
    if (entry.path().extension() == ".java") sources.push_back(entry.path().string());
  }
  ASSERT_FALSE(sources.empty());
  auto javac = [&](const std::vector<std::string>& jvmOptions, const std::string& out) {
    std::vector<std::string> args = jvmOptions;
    // The lite-frame calls the sources use are built apart (against the
    // agent's fields of Thread): javac reads them from the jar.
    for (const char* a : {"-m", "jdk.compiler/com.sun.tools.javac.Main", "--release", "8", "-Xlint:-options",
                          "-cp", OSTREL_TEST_RT_SUP, "-d"})
      args.push_back(a);
    args.push_back(out);
    args.insert(args.end(), sources.begin(), sources.end());
    return runJava(args, install.environment(), std::chrono::seconds(180));
  };
  const std::string plainOut = install.dir.path() + "/plain";
  const std::string agentOut = install.dir.path() + "/agent-out";
  ChildResult plain = javac({}, plainOut);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // javac runs as a module, whose boot layer lacks jdk.unsupported.
  ChildResult agent =
      javac(JvmArgs()
                .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity + kKeepLog)
                .verifyAll(),
            agentOut);
  ASSERT_FALSE(agent.timedOut);
  SCOPED_TRACE(runTrace(agent));
  EXPECT_EQ(agent.exitCode, 0);
  EXPECT_EQ(agent.out, plain.out);
  EXPECT_EQ(agent.err, plain.err);
  const auto expected = filesBelow(plainOut);
  EXPECT_GE(expected.size(), sources.size());
  EXPECT_TRUE(filesBelow(agentOut) == expected);
  const std::string log = install.agentLog();
  EXPECT_THAT(log, HasSubstr("VMInit Retransform: Finished."));
  EXPECT_THAT(log, Not(HasSubstr("V-INST: transform failed")));
  EXPECT_THAT(log, Not(HasSubstr("Dormant")));
}

}  // namespace capture_engine_test
