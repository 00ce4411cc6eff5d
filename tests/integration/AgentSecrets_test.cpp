// The secrets of the command line and the environment, in a real JVM through
// the loader: the agent's own token in its option string, a password inside
// a JDBC URL, a program's "--db-password=" argument, a token in
// JAVA_TOOL_OPTIONS and a password in a URL of the environment reach
// neither the collector (the registration's command line, the agent's
// information, the JVM facts of hits) nor the agent log; the agent's folders
// and its log are its owner's alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace agent_secrets_test {

// The collector's paths of the registration and of hits.
const char kRegistration[] = "/agent/ra";
const char kHits[] = "/agent/hv5";

namespace fs = std::filesystem;

mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The umask of servers that let every user read new files: what the agent
// creates must not depend on it.
struct OpenUmask {
  OpenUmask() : previous(::umask(022)) {}
  ~OpenUmask() { ::umask(previous); }
  mode_t previous;
};

TEST(AgentSecrets, CommandLineAndEnvironmentSecretsStayInTheJvmAndTheAgentsFilesAreItsOwn) {
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  OpenUmask umask;
  AgentInstallation install;
  const std::vector<std::string> secrets = {"TOKEN-SECRET-0", "APP-SECRET-1", "JDBC-SECRET-2",
                                            "TOOL-SECRET-3", "ENV-SECRET-4"};
  // log.limit=-1 keeps the agent log after the run, as a start that never
  // reached its collector does.
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=TOKEN-SECRET-0,application.name=secrets-app,env.id=env-s,"
                              "deployment.name=1.0,disable.boot.time=true,log.limit=-1,stats.interval=1";
  std::map<std::string, std::string> environment = install.environment();
  environment["JAVA_TOOL_OPTIONS"] = "-Dapi.token=TOOL-SECRET-3";
  environment["SHOP_DATABASE_URL"] = "postgres://shop:ENV-SECRET-4@db.example/shop";
  ChildResult run =
      runJava(JvmArgs("fixtures.DefaultSecrets")
                  .agent(install.loader(), options)
                  .option("-Djdbc.url=jdbc:postgresql://shop:JDBC-SECRET-2@db.example:5432/shop")
                  .checkJni()
                  // The start-up report's last section: the
                  // command line and the configuration are in
                  // the log by then. The fixture then throws,
                  // waits for its hit to be sent, and ends; the
                  // last argument is only the secret the
                  // command line shows.
                  .args({install.logsDir(), "Environment_Variables:", "sendClientMessage_called_for_hitV5",
                         "--db-password=APP-SECRET-1"}),
              environment);
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "settings in force"));
  EXPECT_TRUE(hasLine(run.out, "second text seen"));
  ASSERT_TRUE(collector.waitFor(kHits, 1, std::chrono::seconds(1)));

  // The registration carries the token in its own field, which is how the
  // collector knows the agent; nowhere else, and no other secret anywhere.
  size_t registrations = 0;
  std::string commandLine;
  for (const auto& request : collector.requests()) {
    SCOPED_TRACE(request.path);
    std::string body = request.body;
    if (request.path == kRegistration) {
      Agent::PRegisterAgent registration = request.bodyAs<Agent::PRegisterAgent>();
      EXPECT_EQ(registration.token(), "TOKEN-SECRET-0");
      registration.clear_token();
      commandLine = registration.command_line();
      body = registration.SerializeAsString();
      ++registrations;
    }
    for (const std::string& secret : secrets) EXPECT_THAT(body, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_GE(registrations, 1u);
  EXPECT_THAT(commandLine, HasSubstr(",token=[REDACTED],"));
  EXPECT_THAT(commandLine, HasSubstr("-Djdbc.url=jdbc:postgresql://shop:[REDACTED]@db.example:5432/shop"));
  EXPECT_THAT(commandLine, HasSubstr(" --db-password=[REDACTED]"));

  // The hit's JVM facts: the program's arguments, the JVM's properties and
  // the environment, each shown with its secret hidden.
  const auto hits = collector.requests(kHits);
  ASSERT_FALSE(hits.empty());
  const std::string facts = hits.front().bodyAs<HitV5::PHitV5>().DebugString();
  EXPECT_THAT(facts, HasSubstr("--db-password=[REDACTED]"));
  EXPECT_THAT(facts, HasSubstr("postgres://shop:[REDACTED]@db.example/shop"));
  EXPECT_THAT(facts, HasSubstr("-Dapi.token=[REDACTED]"));

  // The agent log: the command line and the configuration, without them.
  EXPECT_THAT(log, HasSubstr("Command Line Arguments:"));
  for (const std::string& secret : secrets) EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;

  // Owner-only, whatever the umask.
  const std::string root = install.home + "/.kavrin";
  for (const std::string& folder : {root, root + "/logs", root + "/conf", root + "/locks", root + "/cache",
                                    root + "/backend", root + "/backend/conf"}) {
    EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
  }
  size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(install.logsDir())) {
    if (entry.path().filename().string().rfind("agent.", 0) != 0) continue;
    ++logs;
    EXPECT_EQ(permissionsOf(entry.path().string()), 0600u) << entry.path();
  }
  EXPECT_EQ(logs, 1u);
  EXPECT_EQ(collector.undecodableCount(), 0u);
  collector.stop();
}

}  // namespace agent_secrets_test
