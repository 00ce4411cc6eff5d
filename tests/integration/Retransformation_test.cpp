// The retransformation queue in a real JVM: the test build of the agent
// library lets fixtures.Rexform queue its own classes, fail chosen ones after
// their real retransformation, and read the queue's counters, while the
// worker runs its batches every fifth iteration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

namespace {

std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Retransformation, BatchesReportToTheCollectorBlockFailedClassesAndStopAfterOutOfMemory) {
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  AgentInstallation install;
  install.replaceAgentLibrary(OSTREL_TEST_REXFORM_AGENT);
  // The capture engine off: exceptions reach the agent through the JVMTI
  // exception event, whose handler passes errors to the special handling.
  const std::string options =
      "collector.url=" + collector.baseUrl() +
      ",token=test-token,application.name=rexform-app,env.id=env-1,deployment.name=1.0"
      ",silent=false,shutdown.gracetime=0,roz=false"
      // Registered, and the log is read afterwards: without rotation the log
      // files are not removed at VM death.
      ",log.limit=-1"
      // No request invocation counting: the first hit of BadInit's
      // initializer would queue its class for a batch of its own.
      ",no.req.inv=true";
  // A batch that comes late prints the JVM's last safepoints, which show a
  // long stop of the whole JVM.
  const std::string safepoints = install.home + "/safepoints.log";
  const ChildResult run = runJava(JvmArgs("fixtures.Rexform")
                                      .option("-Xlog:safepoint=info:file=" + safepoints + ":time,uptime")
                                      .agent(install.loader(), options)
                                      .checkJni()
                                      .args({install.agentLibrary(), safepoints}),
                                  install.environment(), std::chrono::seconds(180));
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "app done"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("WARNING in native method")));

  // Batch 1: one class, queued twice with one feature value.
  const std::string target = "fixtures/Rexform$Target";
  EXPECT_EQ(countOf(log, "RUvo-NQ: TEST#" + target + "["), 1u);
  EXPECT_EQ(countOf(log, "1 classes rexformed successfully ("), 1u);
  EXPECT_THAT(
      log, ::testing::ContainsRegex("INFO\\] 1 classes rexformed successfully \\([0-9]+ milliseconds\\)\n"));

  // Batch 2: a class queued without a feature value logs nothing; the class
  // whose method threw NoClassDefFoundError is blocked and only counted.
  EXPECT_TRUE(hasLine(run.out, "blocked true"));
  EXPECT_TRUE(hasLine(run.out, "initializer blocked false"));
  EXPECT_EQ(countOf(log, "RUvo-NQ: TEST#fixtures/Rexform$Plain"), 0u);
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "2 classes rexformed successfully \\([0-9]+ milliseconds\\) \\[B: 1 \\]\\."));
  EXPECT_TRUE(hasLine(run.out, "counts [2, 0, 0, 2, 0]")) << "two successes over two batches";

  // Batch 3: the class with the invalid class format is reported, blocked
  // and dumped, with no success line.
  const std::string broken = "fixtures/Rexform$Broken";
  EXPECT_EQ(countOf(log, "Rexform failed for class: " + broken + " (index: 0). JVMTI error code: -60. "), 1u);
  EXPECT_TRUE(hasLine(run.out, "counts [2, 1, 0, 3, 0]"));
  // Batch 4: it is queued again but only counted; out of memory at Big
  // ends the batch and the queue.
  EXPECT_EQ(countOf(log, "Starting rexform of 1 classes."), 2u);
  EXPECT_EQ(countOf(log, "Starting rexform of 2 classes."), 2u);
  EXPECT_EQ(countOf(log, "RUVO disabled: OOM (currently disabled: false)."), 1u);
  EXPECT_EQ(countOf(log, "2 classes rexformed successfully"), 1u);
  EXPECT_TRUE(hasLine(run.out, "counts [2, 1, 0, 4, 1]"));
  const std::vector<std::string> dumps = filesIn(install.logsDir(), "FCR_");
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_THAT(dumps[0], ::testing::MatchesRegex(
                            "FCR_[0-9]+_[0-9]+_0_fixtures\\.Rexform\\$Broken\\.loaded\\.failedclass"));
  EXPECT_EQ(dumps[1], dumps[0].substr(0, dumps[0].size() - std::string("loaded.failedclass").size()) +
                          "provided.failedclass");
  // The class-file load hook kept both versions: a class file each.
  for (const std::string& name : dumps) {
    std::ifstream in(install.logsDir() + "/" + name, std::ios::binary);
    unsigned char magic[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(magic), 4);
    EXPECT_EQ(magic[0], 0xCA) << name;
    EXPECT_EQ(magic[3], 0xBE) << name;
    EXPECT_EQ(countOf(log, "Failed class file written: " + name + " ("), 1u);
  }

  // Batch 5: nothing reaches JVMTI any more, and no batch starts.
  EXPECT_TRUE(hasLine(run.out, "queue settled true")) << "the batch that took Later had ended";
  EXPECT_TRUE(hasLine(run.out, "calls after disable 0"));
  EXPECT_EQ(countOf(log, "RUvo-NQ: TEST#fixtures/Rexform$Later["), 1u);

  // The start and success lines, and the failure, reached the collector's log path.
  std::string forwarded;
  for (const auto& request : collector.requests("/agent/flm")) forwarded += request.body;
  EXPECT_THAT(forwarded, HasSubstr("Starting rexform of 1 classes."));
  EXPECT_THAT(forwarded, HasSubstr("1 classes rexformed successfully ("));
  EXPECT_THAT(forwarded, HasSubstr("Rexform failed for class: " + broken));
  EXPECT_EQ(collector.undecodableCount(), 0u);
  collector.stop();
}
