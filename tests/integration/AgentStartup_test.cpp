// The agent in real JVMs through the loader: start-up, the agent's fields in
// JDK classes, user-code detection, registration at the test collector, VM
// death, a second -agentpath, a late attach, and the start-up failures that
// leave the agent dormant with the application running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// The options every started agent needs: identity, name, environment,
// version, the test collector, and the user lines on standard output.
const char kIdentity[] = "token=test-token,application.name=startup-app,env.id=env-1,deployment.name=1.0";

std::string baseOptions(const std::string& collectorUrl, const std::string& identity = kIdentity) {
  return "collector.url=" + collectorUrl + "," + identity + ",silent=false";
}

// A private installation: <root>/agent holds the libraries (and rt_sup.jar
// unless left out), <root>/resources the two default files; <root>/home is
// the HOME of the JVM, so every configuration folder is fresh.
using Installation = AgentInstallation;

std::vector<std::string> javaArgs(const std::vector<std::string>& agentOptions,
                                  const std::vector<std::string>& tail, bool prerequisites = true) {
  JvmArgs args(tail.front());
  if (!prerequisites) args.withoutRequiredOptions();
  return args.options(agentOptions).checkJni().args({tail.begin() + 1, tail.end()});
}

// The reflection report of fixtures.AgentApp for one class ("F <class> ...").
std::string fieldsLine(const std::string& out, const std::string& cls) {
  auto lines = linesStartingWith(out, "F " + cls + " ");
  if (lines.empty()) lines = linesStartingWith(out, "F " + cls);
  return lines.empty() ? std::string() : lines.front();
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The agent log files ("agent.<pid>.log" and its rotation partner) left.
std::vector<std::string> agentLogFiles(const Installation& install) {
  std::vector<std::string> logs;
  for (const std::string& name : namesIn(install.logsDir()))
    if (name.rfind("agent.", 0) == 0) logs.push_back(name);
  return logs;
}

class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCollector::Collector::Options options;
    collector.start(options);
  }
  void TearDown() override {
    // A broken message is answered 400 and may be dropped quietly.
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }
  TestCollector::Collector collector;
};

// One JVM: everything an ordinary start shows, the fields the agent adds to
// JDK classes as reflection sees them, and VM death with its grace time.
TEST_F(AgentStartup, StartsRegistersAddsFieldsAndDiesWithTheVm) {
  Installation install;
  // Kept unregistered: a registered agent takes its log file out of the
  // agent log at VM death, and this run reads VM death from that file.
  collector.rejectRegistration("not now", false, 0);
  ChildResult run = runJava(javaArgs({agentPathOption(install.loader(), baseOptions(collector.baseUrl()))},
                                     {"fixtures.AgentApp", "3", "fields"}),
                            install.environment());
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);

  // The application's output and exit status are its own, and -Xcheck:jni
  // found nothing to say about the agent's JNI calls.
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("WARNING in native method")));
  EXPECT_TRUE(hasLine(run.out, "app running"));
  EXPECT_TRUE(hasLine(run.out, "app done"));

  // User lines and the start-up lines of the agent log.
  for (const char* line : {"Varneth Agent is loading...", "Varneth Agent validated.", "Initialize agent.",
                           "Initialize settings.", "User code detected.", "Varneth Agent unloaded."}) {
    EXPECT_EQ(countOf(run.out, std::string("Varneth Agent] ") + line), 1u) << line;
  }
  EXPECT_THAT(log, HasSubstr("Logger initialized."));
  EXPECT_THAT(log, HasSubstr("Agent Mode: "));
  EXPECT_THAT(log, HasSubstr("Agent Snapshot Version: V5"));
  // The recording budget read its limits once, and the set-up of the
  // well-known classes at VM init found every field it looked for.
  EXPECT_EQ(countOf(log, "v5 cart settings: 100,50,100,100,100,100,100"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("IntrinsicManager::objectFieldOffset")));
  // Every Java class was bound at VM init (ClassLoader's idx$ among the
  // fields the bindings look up by JNI GetFieldID).
  EXPECT_THAT(log, Not(HasSubstr("Failed to initialize")));
  EXPECT_THAT(log, Not(HasSubstr("Dormant")));
  EXPECT_EQ(countOf(log, "Agent is enabled"), 1u);
  // User code is announced by the class-load manager at the first prepared
  // class in the filter, the application's own.
  EXPECT_EQ(countOf(log, "CLM: The first class in the filter is: fixtures/"), 1u);
  // Every prepared class found the bytes kept at its load.
  EXPECT_THAT(log, Not(HasSubstr("CS: Failed to link bytes")));

  // Ping, then the registration request.
  EXPECT_FALSE(collector.requests("/agent/png").empty());
  EXPECT_FALSE(collector.requests("/agent/ra").empty());

  // VM death: the grace time, then the end reports of the watchdog and the
  // sender; the worker does not run yet, so nothing waits for it.
  EXPECT_THAT(log, HasSubstr("VM death started"));
  EXPECT_THAT(log, Not(HasSubstr("Work of worker threads was interrupted")));
  EXPECT_THAT(log, HasSubstr("VM Death finished"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to acquire the lock")));

  // Thread: 66 public synthetic fields in name order after its own, and the
  // static ie$ (public synthetic static boolean).
  const std::string thread = fieldsLine(run.out, "java.lang.Thread");
  EXPECT_EQ(countOf(thread, ":4097:s"), 66u);
  EXPECT_THAT(thread, HasSubstr(" amn$:java.lang.String:4097:s cIF$:int:4097:s"));
  EXPECT_THAT(thread, HasSubstr(" wctx$:long:4097:s wctxfi$:int:4097:s ie$:boolean:4105:s"));
  EXPECT_TRUE(hasLine(run.out, "O java.lang.Thread ownAfterAgent=false"));
  const std::string throwable = fieldsLine(run.out, "java.lang.Throwable");
  EXPECT_EQ(countOf(throwable, ":4097:s"), 8u);
  EXPECT_THAT(throwable, HasSubstr("exh$:long:4097:s fTHT$:long:4097:s hTL$:boolean:4097:s hi$:int:4097:s "
                                   "hk$:long:4097:s hn$:boolean:4097:s iE$:boolean:4097:s nc$:int:4097:s"));
  EXPECT_TRUE(hasLine(run.out, "M detailMessage 1"));  // exactly public
  EXPECT_TRUE(hasLine(run.out, "M backtrace 129"));    // public transient
  EXPECT_THAT(fieldsLine(run.out, "java.lang.Class"), HasSubstr("idx$:int:4097:s"));
  EXPECT_THAT(fieldsLine(run.out, "java.lang.ThreadLocal"), HasSubstr("pki$:int:4097:s"));

  // Temporary files: never registered, so the agent log stays for
  // diagnosis; the per-process classes folder goes all the same.
  EXPECT_EQ(agentLogFiles(install).size(), 1u);
  EXPECT_EQ(namesIn(install.home + "/.kavrin/cache/classes"), std::vector<std::string>{"bootstrap"});
}

// A registered agent removes its log file at VM death, after its last line,
// and the per-process classes folder.
TEST_F(AgentStartup, RegisteredRunRemovesItsTemporaryFiles) {
  Installation install;
  ChildResult run = runJava(
      javaArgs(
          {agentPathOption(install.loader(), baseOptions(collector.baseUrl()) + ",shutdown.gracetime=0")},
          {"fixtures.WaitingApp", "0", install.logsDir(), "Agent connected successfully."}),
      install.environment());
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + install.agentLog());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(collector.requests("/agent/ra").size(), 1u);
  EXPECT_EQ(agentLogFiles(install), std::vector<std::string>{});
  EXPECT_EQ(namesIn(install.home + "/.kavrin/cache/classes"), std::vector<std::string>{"bootstrap"});
}

// The same -agentpath twice starts the agent once; without user logging the
// application's output is exactly its own.
TEST_F(AgentStartup, SecondAgentPathStartsNothingAndSilentOutputIsTheApplications) {
  Installation install;
  const std::string options =
      "collector.url=" + collector.baseUrl() +
      ",token=t,application.name=twice,env.id=e,deployment.name=1,shutdown.gracetime=0";
  collector.rejectRegistration("not now", false, 0);  // VM death stays in the log file
  const std::string agent = agentPathOption(install.loader(), options);
  ChildResult run = runJava(javaArgs({agent, agent}, {"fixtures.AgentApp", "0"}), install.environment());
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "app running\napp done\n");
  EXPECT_EQ(countOf(log, "Agent Mode: "), 1u);
  EXPECT_EQ(countOf(log, "Logger initialized."), 1u);
  EXPECT_EQ(countOf(log, "VM Death finished"), 1u);
}

// The size limit of the configuration files follows its option: a settings
// file over 1 MiB is read under a higher limit, and the agent starts.
TEST_F(AgentStartup, TheConfigurationFileLimitFollowsItsOption) {
  Installation install(true, {{"settings.yaml", "legacy:\n#" + std::string(1100 * 1024, 'x') + "\n"}});
  collector.rejectRegistration("not now", false, 0);  // VM death stays in the log file
  const std::string options = baseOptions(collector.baseUrl()) + ",max.config.file.size=2097152";
  ChildResult run =
      runJava(javaArgs({agentPathOption(install.loader(), options)}, {"fixtures.AgentApp", "0"}),
              install.environment());
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("over the limit")));
  EXPECT_THAT(run.out,
              HasSubstr("Loading configuration file: " + install.home + "/.kavrin/conf/settings.yaml"));
  EXPECT_EQ(countOf(log, "Agent Mode: "), 1u);
}

// Agent_OnAttach starts nothing: no agent log, the application runs on.
TEST_F(AgentStartup, LateAttachStartsNothing) {
  Installation install;
  ChildResult run = runJava({"-Djdk.attach.allowAttachSelf=true", "-cp", fixtureClasses(),
                             "fixtures.SelfAttach", install.loader(), baseOptions(collector.baseUrl())},
                            install.environment());
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "attach loaded"));
  EXPECT_TRUE(hasLine(run.out, "app done"));
  EXPECT_THAT(run.out, Not(HasSubstr("Varneth Agent is loading...")));
  EXPECT_EQ(install.agentLog(), "");
  EXPECT_TRUE(collector.requests().empty());
}

// Start-up failures a JVM can produce: each leaves the agent dormant with
// its line, and the application runs to its own end.
struct DormantCase {
  const char* name;
  std::string identity;  // token, name, environment and version items
  bool withRtSup;
  const char* rtSupWithout;  // a class left out of rt_sup.jar ("" none)
  bool holdSettingsLock;
  bool prerequisites;
  const char* userLine;   // expected on standard output ("" none)
  const char* agentLine;  // expected in the agent log ("" none)
  const char* errLine;    // expected on standard error ("" none)
  // A file of the user's conf folder, its content, and the reason a user line
  // must give, anywhere in it ("" none).
  const char* confFile = "";
  std::string confText{};
  const char* userReason = "";
};

TEST_F(AgentStartup, StartupFailuresLeaveTheAgentDormant) {
  const std::vector<DormantCase> cases = {
      {"no token or ids", "application.name=a,env.id=e,deployment.name=1", true, "", false, true,
       "Varneth Agent cannot start without an agent token (kavrin.quenta.token) or an organization id, an "
       "account "
       "id and a project id.",
       "", ""},
      {"no environment id", "token=t,application.name=a,deployment.name=1", true, "", false, true,
       "Varneth Agent cannot start without specifying an application name, an environment id and an artifact "
       "version.",
       "", ""},
      {"rt_sup.jar missing", kIdentity, false, "", false, true, "",
       "It is either inaccessible or missing. Dormant.", "", "", "",
       "It is either inaccessible or missing. Dormant."},
      {"rt_sup.jar lacks a bound class", kIdentity, false, "com/dunmere/lorvik/agent/a/zor/tku/TKD.class",
       false, true, "Problem with rt_sup. Can't initialize vm classes. Dormant.",
       "Problem with rt_sup. Can't initialize vm classes. Dormant.", ""},
      {"malformed filters file", kIdentity, true, "", false, true, "Failed to load filters. Dormant.",
       "Failed to load filters. Dormant.", "", "filters.yaml", "packages: not-a-list\n",
       "filters.yaml): malformed section: packages"},
      {"malformed redaction file", kIdentity, true, "", false, true,
       "Failed to load data redaction settings. Dormant.", "Failed to load data redaction settings. Dormant.",
       "", "data-redaction.yaml", "classes: {a: b}\n", "data-redaction.yaml): malformed section: classes"},
      {"settings file over the size limit", kIdentity, true, "", false, true,
       "Failed to load setting.yaml. Cannot initialize the agent.", "", "", "settings.yaml",
       "legacy:\n#" + std::string(1024 * 1024, 'x') + "\n",
       " bytes, over the limit of 1048576 bytes (kavrin.quenta.max.config.file.size); it is not read."},
      {"filters file over the size limit", kIdentity, true, "", false, true,
       "Failed to load filters. Dormant.", "Failed to load filters. Dormant.", "", "filters.yaml",
       "#" + std::string(1024 * 1024, 'x') + "\n",
       "filters.yaml is 1048578 bytes, over the limit of 1048576 bytes"},
      // The settings files are read once, while the configuration is built,
      // under the backend's "temp.settings.lock".
      {"settings lock held", kIdentity, true, "", true, true,
       "Failed to load setting.yaml. Cannot initialize the agent.", "", "", "", "",
       "Failed to acquire lock for loading agent settings."},
      {"prerequisite flags missing", kIdentity, true, "", false, false, "", "",
       "Varneth Agent does not support Class Data Sharing and Type Speculation. Please run with both flags: "
       "-XX:-UseTypeSpeculation -Xshare:off"},
  };
  for (const DormantCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> conf;
    if (*c.confFile != '\0') conf[c.confFile] = c.confText;
    Installation install(c.withRtSup, conf);
    if (*c.rtSupWithout != '\0') {
      ChildResult copy = runJava({"-cp", fixtureClasses(), "fixtures.JarWithout", OSTREL_TEST_RT_SUP,
                                  install.agentDir + "/rt_sup.jar", c.rtSupWithout});
      ASSERT_EQ(copy.exitCode, 0) << copy.err;
    }
    int lockFd = -1;
    if (c.holdSettingsLock) {
      const fs::path locks = fs::path(install.home) / ".kavrin" / "backend" / "locks";
      fs::create_directories(locks);
      lockFd = ::open((locks / "temp.settings.lock").c_str(), O_CREAT | O_RDWR, 0600);
      ASSERT_GE(lockFd, 0);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    }
    const std::string options = baseOptions(collector.baseUrl(), c.identity) + ",shutdown.gracetime=0";
    ChildResult run = runJava(
        javaArgs({agentPathOption(install.loader(), options)}, {"fixtures.AgentApp", "0"}, c.prerequisites),
        install.environment());
    if (lockFd >= 0) ::close(lockFd);
    const std::string log = install.agentLog();
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(hasLine(run.out, "app done"));
    if (*c.userLine != '\0') {
      // Errors go to standard error.
      EXPECT_THAT(run.out + run.err, HasSubstr(std::string("Varneth Agent] ") + c.userLine));
    }
    if (*c.agentLine != '\0') {
      EXPECT_THAT(log, HasSubstr(c.agentLine));
    }
    if (*c.errLine != '\0') {
      EXPECT_THAT(run.err, HasSubstr(c.errLine));
    }
    if (*c.userReason != '\0') {
      EXPECT_THAT(run.out + run.err, HasSubstr(c.userReason));
    }
    // Dormant before the collector communication started, or (a Java class
    // missing) at VM init, before any user code.
    if (*c.rtSupWithout == '\0') {
      EXPECT_THAT(log, Not(HasSubstr("Agent Mode: ")));
    }
    EXPECT_THAT(log, Not(HasSubstr("Agent is enabled")));
    EXPECT_THAT(run.out, Not(HasSubstr("User code detected.")));
    EXPECT_EQ(countOf(run.out, "Varneth Agent unloaded."), 1u);
    if (*c.rtSupWithout == '\0') {
      // Dormant before the VM started: there is nothing to wind down.
      EXPECT_THAT(log, Not(HasSubstr("[Hibernation]")));
    } else {
      // Dormant at VM init: hibernation runs at once on the JVM's own main
      // thread, which must come out of it still attached and unharmed.
      EXPECT_EQ(countOf(log, "[Hibernation] Starting agent hibernation sequence."), 1u);
      EXPECT_THAT(log, HasSubstr("[Hibernation] JVM events disabled successfully (1/8 completed)"));
      EXPECT_THAT(log, HasSubstr("[Hibernation] Communication threads closed successfully (2/8 completed)"));
      EXPECT_THAT(log, HasSubstr("[Hibernation] Open files closed successfully (3/8 completed)"));
      EXPECT_THAT(log, Not(HasSubstr("[Hibernation] ERROR")));
    }
  }
}

// Whether the runtime holds java.logging and java.management decides at VM
// init, as for every class the agent binds, whether the agent runs: either
// left out of the boot layer, the agent goes dormant before any user code,
// as a class missing from rt_sup.jar makes it, naming the first row that
// failed; both kept, the agent runs with no binding failed (jdk.unsupported,
// left out in every case, only moves the Unsafe row to java.base's class).
TEST_F(AgentStartup, TheLoggingAndManagementModulesDecideDormancyAtVmInit) {
  struct Case {
    const char* modules;
    const char* failedRow;  // null: not dormant
  };
  const Case cases[] = {
      {"java.base,java.management", "Logger"},
      {"java.base,java.logging", "ManagementFactory"},
      {"java.base,java.logging,java.management", nullptr},
  };
  // Kept unregistered, so the agent log stays to be read.
  collector.rejectRegistration("not now", false, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    Installation install;
    const std::string options = baseOptions(collector.baseUrl()) + ",shutdown.gracetime=0";
    ChildResult run = runJava(
        javaArgs({agentPathOption(install.loader(), options), std::string("--limit-modules=") + c.modules},
                 {"fixtures.AgentApp", "0"}),
        install.environment());
    const std::string log = install.agentLog();
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(hasLine(run.out, "app done"));
    if (c.failedRow != nullptr) {
      EXPECT_EQ(countOf(log, "Failed to initialize "), 1u);
      EXPECT_EQ(countOf(log, std::string("Failed to initialize ") + c.failedRow), 1u);
      EXPECT_THAT(log, HasSubstr("Problem with rt_sup. Can't initialize vm classes. Dormant."));
      EXPECT_THAT(log, Not(HasSubstr("Agent is enabled")));
      EXPECT_THAT(run.out, Not(HasSubstr("User code detected.")));
      EXPECT_EQ(countOf(log, "[Hibernation] Starting agent hibernation sequence."), 1u);
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Failed to initialize")));
      EXPECT_THAT(log, Not(HasSubstr("Dormant")));
      EXPECT_EQ(countOf(log, "Agent is enabled"), 1u);
      EXPECT_EQ(countOf(run.out, "Varneth Agent] User code detected."), 1u);
    }
  }
}

}  // namespace

// The host name the registration carries is the one the application's own
// InetAddress.getLocalHost().getHostName() gives in the same JVM: found by
// the agent's early native lookup under the system's resolver, by the JDK
// when the JVM has a hosts file of its own (one without this machine's
// name, so that the JDK's answer, the empty name, differs from the system's).
TEST_F(AgentStartup, TheRegisteredHostNameIsTheJdks) {
  struct Case {
    const char* what;
    bool ownHostsFile;
    const char* source;
  };
  const Case cases[] = {
      {"system resolver", false, "Host name: from the native lookup"},
      {"own hosts file", true, "Host name: from the JDK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    collector.clearRequests();
    Installation install;
    std::vector<std::string> agentOptions = {agentPathOption(
        install.loader(), baseOptions(collector.baseUrl()) + ",shutdown.gracetime=0,log.limit=-1")};
    if (c.ownHostsFile) {
      const std::string hosts = install.home + "/hosts";
      std::ofstream(hosts) << "127.0.0.1 no-such-name.invalid\n";
      agentOptions.push_back("-Djdk.net.hosts.file=" + hosts);
    }
    ChildResult run = runJava(
        javaArgs(agentOptions,
                 {"fixtures.HostName", "300", install.home + "/.kavrin/logs", "Connected_to_collector"}),
        install.environment());
    const std::string log = install.agentLog();
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    const auto printed = linesStartingWith(run.out, "HOST <");
    ASSERT_EQ(printed.size(), 1u);
    const std::string jdkName = printed[0].substr(6, printed[0].size() - 7);
    if (c.ownHostsFile) {
      EXPECT_EQ(jdkName, "");
    } else {
      EXPECT_NE(jdkName, "");
    }
    EXPECT_EQ(countOf(log, c.source), 1u);
    const auto uai = collector.requests("/agent/uai");
    ASSERT_GE(uai.size(), 1u);
    for (const auto& request : uai) {
      const auto info = request.bodyAs<Agent::PUpdateAgentGeneralInfo>();
      EXPECT_EQ(info.host_name(), jdkName);
      EXPECT_EQ(info.machine_name(), jdkName);
    }
  }
}

// The start-up report's variables: secrets in both option variables, no
// JAVA_HOME, a zone five and a half hours east of UTC.
static std::map<std::string, std::string> reportEnvironment(const Installation& install) {
  auto environment = install.environment();
  environment["JAVA_TOOL_OPTIONS"] = "-Dapi.token=tool-secret -Dplain.flag=shown";
  environment["VO_ARGS"] = "vault.key=vo-secret";
  environment["JAVA_HOME"] = "";  // unset
  environment["TZ"] = "XXX-5:30";
  return environment;
}

// The thread that wrote the first agent log line holding `text` ("TID-n"),
// empty when there is none.
static std::string writerOf(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return std::string();
  const size_t begin = log.rfind('\n', at);
  const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
  const size_t tid = line.find("TID-");
  if (tid == std::string::npos) return std::string();
  return line.substr(tid, line.find(' ', tid) - tid);
}

// The report's ten sections in order, its feature lines, and no secret of
// the command line or the variables in any section.
static void expectStartupReport(const std::string& log) {
  const char* const headings[] = {
      "***************  A G E N T    P R O F I L I N G  ***************",
      "---------------  A G E N T    C O N F I G U R A T I O N -------",
      "---------------  A G E N T    F E A T U R E S -----------------",
      "---------------  V M    I N F O R M A T I O N  ---------------",
      "---------------  C O M M A N D    L I N E  ---------------",
      "---------------  E N V I R O N M E N T    V A R I A B L E S  ---------------",
      "--------------  A G E N T   M A C H I N E   I N F O  --------------",
      "--------------  O S   I N F O  --------------",
      "--------------  A D D I T I O N A L   A G E N T S  --------------",
  };
  size_t at = 0;
  for (const char* heading : headings) {
    const size_t found = log.find(heading, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << heading;
    at = found + 1;
  }
  EXPECT_NE(log.find(headings[0], at), std::string::npos) << "no closing line";
  EXPECT_EQ(countOf(log, headings[0]), 2u);
  // A program that runs long enough gets the whole report, never the line
  // of one dropped because the VM ended first.
  EXPECT_EQ(countOf(log, "STARTUP REPORT skipped: the VM ended before it started"), 0u);

  EXPECT_EQ(countOf(log, "Exception Callback: "), 2u);
  EXPECT_THAT(log, HasSubstr("VM Runtime Version: "));
  EXPECT_THAT(log, HasSubstr("Compressed Oops: "));
  EXPECT_THAT(log, HasSubstr("CPU: Total "));
  EXPECT_THAT(log, HasSubstr("Time zone: GMT+5:30\n"));
  EXPECT_THAT(log, HasSubstr("JAVA_HOME = \n"));
  // Redacted in the command line, the JVM configuration, the variables and
  // the accepted configuration; other values shown.
  EXPECT_THAT(log, HasSubstr("-Ddb.password=[REDACTED]\n"));
  EXPECT_THAT(log, HasSubstr("\t\tdb.password: [REDACTED]"));
  EXPECT_THAT(log, HasSubstr("\t\tapi.token: [REDACTED]"));
  EXPECT_THAT(log, HasSubstr("JAVA_TOOL_OPTIONS = -Dapi.token=[REDACTED] -Dplain.flag=shown\n"));
  EXPECT_THAT(log, HasSubstr("ADDITIONAL_ARGS = vault.key=[REDACTED]\n"));
  EXPECT_THAT(log, HasSubstr("\tvault.key: [REDACTED]"));
  EXPECT_THAT(log, Not(HasSubstr("tool-secret")));
  EXPECT_THAT(log, Not(HasSubstr("vo-secret")));
  // The agent's own loader is the only native agent: not listed.
  EXPECT_THAT(log, Not(HasSubstr("Detected native agent: ")));
  // The worker thread writes the whole report ("T: Iteration: " is its own
  // line), not the JVM's main thread, which loaded the agent and goes on
  // into the application without waiting for the report's Java calls.
  const std::string worker = writerOf(log, "T: Iteration: 1\n");
  ASSERT_FALSE(worker.empty());
  EXPECT_NE(worker, writerOf(log, "Logger initialized."));
  for (const char* line : {headings[0], headings[3], headings[7], "CPU: Total ", headings[8]})
    EXPECT_EQ(writerOf(log, line), worker) << line;
}

// One JVM whose registration reply is held back past the main thread's
// wait, so that user code is seen first: the late acceptance, then the
// general information, the seen-class notice and the identity headers; the
// Java version line of the start-up; no token and no secret system
// property in what is logged or sent.
TEST_F(AgentStartup, RegistrationAcceptedAfterUserCodeWasSeen) {
  Installation install;
  // The reply must come after the JVM's start reached user code, which can
  // take many seconds on a loaded machine: it is held until the agent log
  // says so (at most a minute). The application waits for the reply.
  collector.setDelay("/agent/ra", std::chrono::seconds(60));
  std::atomic<bool> ended{false};
  std::thread release([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended.load() && std::chrono::steady_clock::now() < until &&
           install.agentLog().find("Agent is valid. Start monitoring...") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    collector.setDelay("/agent/ra", std::chrono::milliseconds(0));
  });
  const std::string options =
      // Registered, and the log is read afterwards: without rotation the log
      // files are not removed at VM death. The agent's threads log their
      // iterations.
      baseOptions(collector.baseUrl(),
                  std::string(kIdentity) + ",shutdown.gracetime=0,log.limit=-1,debug.internal.threads=true");
  ChildResult run = runJava(
      javaArgs({agentPathOption(install.loader(), options), "-Ddb.password=hunter2"},
               {"fixtures.WaitingApp", "1500", install.home + "/.kavrin/logs", "Connected_to_collector"}),
      reportEnvironment(install));
  ended.store(true);
  release.join();
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
  EXPECT_EQ(run.exitCode, 0);

  EXPECT_EQ(countOf(run.out, "Varneth Agent] User code detected."), 1u);
  EXPECT_EQ(countOf(log, "Agent is registered: 1"), 1u);
  EXPECT_THAT(run.out, Not(HasSubstr("Mirvane loaded successfully.")));
  EXPECT_EQ(countOf(log, "Token: [REDACTED] )"), 1u);
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  expectStartupReport(log);

  // The start-up's last step: the Java version, no failed JVM work-around.
  EXPECT_EQ(countOf(log, "VM Info: "), 1u);
  EXPECT_THAT(log, Not(HasSubstr("BFF: ")));
  // The version check at VM init: the running JDK passes, once.
  EXPECT_EQ(countOf(log, "Java version: "), 1u);
  EXPECT_THAT(log, Not(HasSubstr("Setting the agent to DORMANT")));

  const auto ra = collector.requests("/agent/ra");
  ASSERT_EQ(ra.size(), 1u);
  const std::string registeredCommand = ra[0].bodyAs<Agent::PRegisterAgent>().command_line();
  // The agent's own loader is the only native agent on this command line.
  ASSERT_TRUE(ra[0].bodyAs<Agent::PRegisterAgent>().has_another_native_agent_present());
  EXPECT_FALSE(ra[0].bodyAs<Agent::PRegisterAgent>().another_native_agent_present());
  EXPECT_THAT(registeredCommand, HasSubstr("-Ddb.password=[REDACTED]"));
  EXPECT_THAT(registeredCommand, Not(HasSubstr("hunter2")));

  // Only once connected: the one queued at the main thread's start goes out
  // only when the held registration reply was accepted before the sender
  // reached it; the accepted registration sends it again.
  const auto uai = collector.requests("/agent/uai");
  ASSERT_GE(uai.size(), 1u);
  ASSERT_LE(uai.size(), 2u);
  for (const auto& request : uai) EXPECT_GT(request.sequence, ra[0].sequence);
  const auto info = uai[0].bodyAs<Agent::PUpdateAgentGeneralInfo>();
  EXPECT_FALSE(info.jvm_version().empty());
  EXPECT_FALSE(info.jvm_home().empty());
  EXPECT_EQ(info.command_line(), registeredCommand);
  EXPECT_EQ(info.deployment_name(), "1.0");
  const auto scif = collector.requests("/agent/scif");
  ASSERT_EQ(scif.size(), 1u);
  for (const auto* request : {&uai[0], &scif[0]}) {
    EXPECT_EQ(request->header("agent-token"), "42");
    EXPECT_EQ(request->header("agent-uuid"), "collector-agent-0001");
    EXPECT_EQ(request->header("service-token"), "service-token-0001");
  }
}
