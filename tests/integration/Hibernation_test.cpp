// Hibernation in a real JVM: only a regular marker file in the user conf
// folder winds the agent down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kOptions[] =
    "token=test-token,application.name=hiber-app,env.id=env-1,deployment.name=1.0,silent=false,"
    "shutdown.gracetime=0,hiber.interval=1,hiber.ruvo.interval=1";

class Hibernation : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCollector::Collector::Options options;
    collector.start(options);
    // Unregistered: the agent log stays after VM death to be read.
    collector.rejectRegistration("not now", false, 0);
  }
  void TearDown() override { collector.stop(); }
  TestCollector::Collector collector;
};

// Only a regular file counts as a marker: a folder of the marker's name, and
// no marker at all, leave the agent running and write no hibernation line.
TEST_F(Hibernation, AFolderNamedLikeTheMarkerIsIgnored) {
  AgentInstallation install;
  std::filesystem::create_directories(install.home + "/.kavrin/conf/dormant");
  const std::string options = "collector.url=" + collector.baseUrl() + "," + kOptions;
  ChildResult run = runJava(
      {"-Xshare:off", "-XX:-UseTypeSpeculation", agentPathOption(install.loader(), options), "-Xcheck:jni",
       "-cp", fixtureClasses(), "fixtures.WaitingApp", "3000", install.logsDir(), "Agent_is_valid."},
      install.environment());
  const std::string log = install.agentLog();
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + log);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "app done"));
  // The watchdog ran its checks for the three seconds after user code.
  EXPECT_THAT(log, HasSubstr("Agent is valid. Start monitoring..."));
  EXPECT_THAT(log, Not(HasSubstr("Hibernation]")));
  EXPECT_THAT(log, HasSubstr("VM Death finished"));
}

}  // namespace
