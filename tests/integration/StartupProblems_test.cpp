// What a person gets wrong in the option string, the settings files and the
// collector's address, told in real JVMs through the loader: one line each,
// naming the option or the file, the value or the line in the file, and what
// the agent does instead; a silent agent (the default) tells them on standard
// error too, and leaves no init log behind.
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
#include "platform/TestFiles.h"
#include "protocol/messages/Agent.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/SelfSignedCertificate.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace startup_problems_test {

// The collector's paths of the registration and of hits.
const char kRegistration[] = "/agent/ra";
const char kHits[] = "/agent/hv5";

namespace fs = std::filesystem;

const char kIdentity[] = "token=t,application.name=problems-app,env.id=env-p,deployment.name=1.0";
// The start of a silent agent's lines on standard error.
const char kSilent[] = "[ Varneth Agent ] ";
const char kNotStarted[] = "[ Varneth Agent ] Failed to connect agent: ";

// The init logs ("kavrin.quenta.<pid>.init.log") left in the run's
// temporary folder.
std::vector<std::string> initLogsIn(const AgentInstallation& install) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(install.dir.path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, ".init.log") == 0) names.push_back(name);
  }
  return names;
}

class StartupProblems : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }

  // fixtures.WaitingApp under the agent with `options`, for `millis` after
  // the agent log holds `waitFor` (when given).
  ChildResult run(const AgentInstallation& install, const std::string& options,
                  const std::string& millis = "0", const std::string& waitFor = "",
                  const std::map<std::string, std::string>& environment = {}) {
    JvmArgs args("fixtures.WaitingApp");
    args.agent(install.loader(), options).checkJni().arg(millis);
    if (!waitFor.empty()) args.args({install.logsDir(), waitFor});
    std::map<std::string, std::string> variables = install.environment();
    for (const auto& [name, value] : environment) variables[name] = value;
    return runJava(args, variables);
  }

  TestCollector::Collector collector;
};

// One silent start with every value the agent goes on without: each is one
// line on standard error, the agent registers, no line says it failed and no
// init log is left.
TEST_F(StartupProblems, ASilentStartTellsEachValueItCannotTakeOnStandardError) {
  AgentInstallation install(true,
                            {{"settings.yaml", "legacy:\n  - kavrin.quenta.diag.interval: 5\n  - - x\n"}});
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=,env.id=env-p,deployment.name=1\xFF"
                              "0,user.env=,stats.interval=abc,log.limit=x,ssl.verification,"
                              "shutdown.gracetime=0";
  ChildResult result = run(install, options, "0", "Agent_is_registered");
  SCOPED_TRACE(runTrace(result, install.agentLog()));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "app running\napp done\n");
  const std::string settingsFile = install.home + "/.kavrin/conf/settings.yaml";
  const std::vector<std::string> expected = {
      "Agent option \"deployment.name\" holds byte 0xFF at position 1 of its value, which is not UTF-8; "
      "every "
      "such byte is sent as the replacement character U+FFFD.",
      "Agent option \"log.limit\" is \"x\", not a whole number; it is ignored and the default 2097152 "
      "applies.",
      "Agent option \"stats.interval\" is \"abc\", not a whole number; it is ignored and the default 20 "
      "applies.",
      "Agent option \"application.name\" is empty; the application is named after the JVM's main class or "
      "jar, "
      "as when it is not given.",
      "Agent option \"user.env\" is empty; the user environment is ~/.kavrin, as when it is not given.",
      "Agent option \"ssl.verification\" has no value (ssl.verification=true or false expected); it counts "
      "as "
      "true.",
      "Settings configuration (" + settingsFile +
          "): the items of section legacy at line 3 are neither a key nor a key: value map; they are skipped "
          "and "
          "the other items are used.",
  };
  for (const std::string& line : expected) EXPECT_EQ(countOf(result.err, kSilent + line + "\n"), 1u) << line;
  EXPECT_EQ(countOf(result.err, kSilent), expected.size());
  EXPECT_THAT(result.err, Not(HasSubstr("Failed to connect agent")));
  EXPECT_TRUE(initLogsIn(install).empty());
  // The repaired text is what the collector gets, and the main class names
  // the application.
  const auto registrations = collector.requests(kRegistration);
  ASSERT_FALSE(registrations.empty());
  const Agent::PRegisterAgent request = registrations.front().bodyAs<Agent::PRegisterAgent>();
  EXPECT_EQ(request.identifiers().deployment_name(),
            "1\xEF\xBF\xBD"
            "0");
  EXPECT_EQ(request.identifiers().agent_name(), "WaitingApp");
}

TEST_F(StartupProblems, ASilentValueThatIsNeitherTrueNorFalseCountsAsFalse) {
  AgentInstallation install;
  const std::string options =
      "collector.url=" + collector.baseUrl() + "," + kIdentity + ",silent=maybe,shutdown.gracetime=0";
  ChildResult result = run(install, options);
  SCOPED_TRACE(runTrace(result, install.agentLog()));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  // Not silent: the line among the agent's other lines on standard output.
  EXPECT_THAT(result.out, HasSubstr("Varneth Agent] Agent option \"silent\" is \"maybe\", which is neither "
                                    "true nor false; it counts as false.\n"));
  EXPECT_THAT(result.out, HasSubstr("Varneth Agent] Varneth Agent validated.\n"));
  EXPECT_EQ(result.err, "");
}

// A collector URL the agent cannot send to stops it before it sends
// anything, with the one line that says why; none given is a warning, and
// the agent sends to its default.
TEST_F(StartupProblems, ACollectorUrlTheAgentCannotUseIsNamedWithWhatTheAgentDoes) {
  struct Case {
    std::string items;
    std::string line;
    bool starts;
  };
  const std::string tail = " Varneth Agent cannot start.";
  const std::vector<Case> cases = {
      {"collector.url=http://", "The collector URL http:// names no host." + tail, false},
      {"collector.url=http://127.0.0.1:99999",
       "The collector URL http://127.0.0.1:99999 has the port \"99999\", not one of 1 to 65535." + tail,
       false},
      // No URL at all: named as such, not by the port it would be misread
      // to have.
      {"collector.url=ht!tp:/\\x",
       "The collector URL ht!tp:/\\x is not a valid URL: it holds \"\\\" at position 7, which a URL holds "
       "only percent-encoded." +
           tail,
       false},
      {"collector.url=ftp://127.0.0.1:" + std::to_string(collector.port()),
       "The collector URL ftp://127.0.0.1:" + std::to_string(collector.port()) +
           " has the scheme \"ftp\"; the agent speaks http and https only." + tail,
       false},
      {"collector.url=",
       "Agent option \"collector.url\" is empty; the agent sends to localhost:6070, as when it "
       "is not given.",
       true},
      // A misspelt key is unknown, and the URL is missing.
      {"colector.url=" + collector.baseUrl(),
       "No collector URL is given (collector.url); the agent sends to localhost:6070.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    AgentInstallation install;
    ChildResult result = run(install, c.items + "," + kIdentity + ",shutdown.gracetime=0");
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(result, log));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "app running\napp done\n");
    if (c.starts) {
      EXPECT_EQ(countOf(result.err, kSilent + c.line + "\n"), 1u);
      EXPECT_THAT(result.err, Not(HasSubstr("Failed to connect agent")));
      EXPECT_THAT(log, HasSubstr("Collector endpoints: localhost:6070"));
    } else {
      EXPECT_EQ(result.err, kNotStarted + c.line + "\n");
      // Dormant before the collector communication started: nothing sent,
      // no thread of its own to wait for at exit.
      EXPECT_THAT(log, Not(HasSubstr("Collector endpoints")));
    }
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_TRUE(initLogsIn(install).empty());
  }
}

// `levels` sequences, each the only item of the one before: "- - - ".
std::string blockNesting(int levels) {
  std::string dashes;
  for (int i = 0; i < levels; ++i) dashes += "- ";
  return dashes;
}

// A settings file that does not parse, or nests too deep, stops the start
// with its path, the place and the reason, silent or not; the silent line
// says it all, and no init log is left to point to.
TEST_F(StartupProblems, ASettingsFileThatCannotBeReadNamesItsLineAndLeavesNoInitLog) {
  struct Case {
    const char* what;
    std::string text;
    bool silent;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"parse error, silent", "legacy:\n  - a: b\n  - [x\n", true,
       "line 4, column 1: end of sequence flow not found"},
      {"parse error, user lines on", "legacy:\n  - a: b\n  - [x\n", false,
       "line 4, column 1: end of sequence flow not found"},
      // A megabyte of "[": refused before yaml-cpp builds anything.
      {"nesting", std::string(1024 * 1024 - 1, '['), true,
       "flow collections nest deeper than 64 levels at line 1, column 65"},
      // A kilobyte of "- ": nested blocks, which yaml-cpp stops at.
      {"block nesting", "legacy:\n  " + blockNesting(600) + "x\n", true,
       "collections nest too deep at line 2, column 1000: the YAML reader stops at 500 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentInstallation install(true, {{"settings.yaml", c.text}});
    const std::string options = "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                (c.silent ? "" : ",silent=false") + ",shutdown.gracetime=0";
    ChildResult result = run(install, options);
    SCOPED_TRACE(runTrace(result));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const std::string line = "Failed to load configuration file: " + install.home +
                             "/.kavrin/conf/settings.yaml (" + c.reason + ")";
    if (c.silent) {
      EXPECT_EQ(result.out, "app running\napp done\n");
      EXPECT_EQ(result.err, kNotStarted + line + ".\n");
    } else {
      EXPECT_THAT(result.err, HasSubstr("Varneth Agent] " + line + "\n"));
      EXPECT_THAT(result.err,
                  HasSubstr("Varneth Agent] Failed to load setting.yaml. Cannot initialize the agent."));
      EXPECT_THAT(result.err, Not(HasSubstr("[ Varneth Agent ]")));
    }
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(".init.log")));
    EXPECT_TRUE(initLogsIn(install).empty());
    EXPECT_TRUE(collector.requests().empty());
  }
}

// A collector whose certificate the machine does not trust: refused, and
// said once, with the host and libcurl's reason; trusted through
// SSL_CERT_FILE, it gets the agent's messages; with the checks turned off
// the agent says so at start.
TEST_F(StartupProblems, AnHttpsCollectorIsRefusedOnceAloudTrustedByFileOrUncheckedWithAWarning) {
  collector.stop();
  // Not a TempDir: each installation below is one, at the same path.
  struct Certificates {
    const fs::path folder = freshTestFolder("ostrel-certificates");
    ~Certificates() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } certificates;
  const auto identity = TestCollector::SelfSignedCertificate::create(certificates.folder.string());
  TestCollector::Collector::Options https;
  https.https = true;
  https.certificateFile = identity.certificateFile;
  https.privateKeyFile = identity.privateKeyFile;
  collector.start(https);
  const std::string base = collector.baseUrl();
  ASSERT_EQ(base.rfind("https://", 0), 0u);
  const std::string refused =
      "The collector at " + base +
      " is refused: its TLS certificate failed verification (SSL certificate problem: self-signed "
      "certificate, "
      "libcurl error 60). Nothing is sent to it; the agent keeps trying. To trust the authority that signed "
      "it, "
      "name its PEM file in the environment variable CURL_CA_BUNDLE or SSL_CERT_FILE.";
  const std::string unchecked =
      "TLS verification is off (ssl.verification): the agent takes any certificate from any collector, so "
      "anyone on the way to it can read and change what the agent sends, the token included. To trust your "
      "own "
      "certificate authority instead, name its file in CURL_CA_BUNDLE or SSL_CERT_FILE.";
  struct Case {
    const char* what;
    std::string items;
    std::map<std::string, std::string> environment;
    std::string line;  // the one line on standard error
    bool registers;
  };
  // The machine's own settings of the two variables are left out (an empty
  // value removes a variable).
  const std::vector<Case> cases = {
      {"refused", "", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}}, refused, false},
      {"trusted by SSL_CERT_FILE",
       "",
       {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", identity.certificateFile}},
       "",
       true},
      {"trusted by CURL_CA_BUNDLE, which comes first",
       "",
       {{"CURL_CA_BUNDLE", identity.certificateFile}, {"SSL_CERT_FILE", "/nonexistent/ca.pem"}},
       "",
       true},
      {"unchecked",
       ",ssl.verification=false",
       {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}},
       unchecked,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    collector.clearRequests();
    AgentInstallation install;
    const std::string options = "collector.url=" + base + "," + kIdentity + c.items + ",shutdown.gracetime=0";
    // Long enough after the first ping's answer (or failure) for several
    // more attempts: the refusal is still told once.
    ChildResult result = run(install, options, "2500",
                             c.registers ? "Agent_is_registered" : "Failed_to_ping_collector", c.environment);
    SCOPED_TRACE(runTrace(result, install.agentLog()));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, c.line.empty() ? std::string() : kSilent + c.line + "\n");
    EXPECT_EQ(collector.requests(kRegistration).empty(), !c.registers);
  }
}

}  // namespace startup_problems_test
