// The agent log file behind the splitter, as the collector-communication set-up
// attaches it (through its least form here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <Poco/SimpleFileChannel.h>

#include "LogCapture.h"
#include "TestFiles.h"
#include "TestLoggingConfiguration.h"
#include "platform/ProcessImpl.h"
#include "platform/SimpleSplitterChannel.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder and works out beforehand the two file names that the log is
// expected to use there.
class AgentLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = freshTestFolder("agent_log_test");
    configuration_.dir = dir_.string();
    // The names carry the process id: for process 4711 they are agent.4711.log and
    // agent.4711.log.0.
    primary_ = dir_ / ("agent." + std::to_string(ZizoDude::ProcessImpl::id()) + ".log");
    secondary_ = primary_.string() + ".0";
  }
  void TearDown() override {
    // The root logger outlives the test, so its channel is taken off before the folder that the
    // channel may write to is removed.
    Poco::Logger::root().setChannel(nullptr);
    fs::remove_all(dir_);
  }

  // The tests do not hand this object on; they set its fields, and must do so before calling
  // initializeLogger.
  TestLoggingConfiguration configuration_;
  fs::path dir_;
  fs::path primary_;
  fs::path secondary_;
};

}  // namespace

TEST_F(AgentLogFileTest, LinesAlternateBetweenTwoFilesAtTheLimit) {
  TestApplicationServices services("AgentLogFile");
  // The pattern below makes a line at least 114 bytes with its line end. Two lines stay under 300
  // at 228, and the third brings the file to 342, over the limit.
  AgentCom com(300);
  ASSERT_TRUE(com.initializeLogger(services.poco()));
  EXPECT_EQ(com.agentLogPath(), primary_.string());

  MirvaneLogger& logger = ApplicationServices::logger();
  const std::string text(60, 'x');  // a line is 60 + 48 + 1 bytes
  // Levels are padded to five characters, hence the space before INFO and WARN.
  const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.0\d{3} UTC - TID-.{6,} - ( INFO| WARN|ERROR)\] )" +
                         text + R"(\d)");
  for (int i = 0; i < 3; ++i) logger.information(text + std::to_string(i));
  auto first = readLines(primary_);
  ASSERT_EQ(first.size(), 3u);
  for (const auto& line : first) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // Reaching the limit does not create the second file; only the next line does.
  EXPECT_FALSE(fs::exists(secondary_));

  // The primary file has reached the limit: the next lines go to the second file.
  logger.warning(text + "3");
  logger.error(text + "4");
  auto second = readLines(secondary_);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find(" -  WARN] " + text + "3"), std::string::npos);
  EXPECT_NE(second[1].find(" - ERROR] " + text + "4"), std::string::npos);
  EXPECT_EQ(readLines(primary_).size(), 3u);

  // And back: the primary file is started afresh.
  logger.information(text + "5");
  EXPECT_EQ(readLines(secondary_).size(), 3u);
  logger.information(text + "6");
  auto again = readLines(primary_);
  // One line, not four: the old contents are dropped when the primary file is taken up again.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(text + "6"), std::string::npos);
}

TEST_F(AgentLogFileTest, FileChannelIsDetachedAtVmDeathAndReattachedWhenCollectorIsDown) {
  TestApplicationServices services("AgentLogDetach");
  // With a limit of 0 the lines of this test all stay in the primary file.
  AgentCom com(0);
  ASSERT_TRUE(com.initializeLogger(services.poco()));
  MirvaneLogger& logger = ApplicationServices::logger();
  logger.information("before");
  com.reportUnacknowledgedLogMessages();
  logger.information("while detached");
  com.timeoutConnecting();
  logger.information("after");
  // The warning is written before the file channel is attached again.
  auto written = readLines(primary_);
  // Neither the line logged while detached nor the warning of the first timeout has reached the
  // file.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("] before"), std::string::npos);
  EXPECT_NE(written[1].find("] after"), std::string::npos);
  com.reportUnacknowledgedLogMessages();
  com.reportUnacknowledgedLogMessages();  // twice: still detached once
  com.timeoutConnecting();
  com.timeoutConnecting();  // attached once only: one line per message
  logger.information("once");
  written = readLines(primary_);
  // The first of the two timeouts warns while the file is still detached, so only the second one's
  // warning is added, followed by "once". A doubled channel would write "once" twice.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(written[2].find(" -  WARN] Collector is down!"), std::string::npos);
  EXPECT_NE(written[3].find("] once"), std::string::npos);
}

TEST_F(AgentLogFileTest, ConfiguredFileAndMissingFolder) {
  {
    TestApplicationServices services("AgentLogConfigured");
    const fs::path configured = dir_ / "mine.log";
    configuration_.file = configured.string();
    AgentCom com(10);
    ASSERT_TRUE(com.initializeLogger(services.poco()));
    // A configured file is written directly, without a splitter and so without a second file.
    EXPECT_EQ(com.splitter(), nullptr);
    ApplicationServices::logger().information("to the configured file");
    EXPECT_EQ(readLines(configured).size(), 1u);
    EXPECT_FALSE(fs::exists(primary_));
  }
  // The configured file takes precedence over the folder, so it must be cleared for the missing
  // folder to matter.
  configuration_.file.clear();
  configuration_.dir = (dir_ / "absent").string();
  TestApplicationServices services("AgentLogMissing");
  AgentCom com(10);
  EXPECT_FALSE(com.initializeLogger(services.poco()));
}
