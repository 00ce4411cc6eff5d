// Verbose diagnostics without a JVM: the entry's value rule and depth tabs,
// its time, the two files (created safely, owner-only, both or neither), the
// entry format, and the last flush when the logger goes away.

#include "AppLogLines.h"

#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/DiagServices.h"
#include "jvm/classes/DiagVerboseLogger.h"
#include "platform/TimerUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fresh logging folder and the services pointed at it and at one logger.
struct DiagFixture : ::testing::Test {
  static DiagVerboseLogger* current;
  static std::string folder;

  void SetUp() override {
    char pattern[] = "/tmp/ostrel-diag-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    DiagServices::loggingDir = [] { return folder; };
    DiagServices::pid = [] { return 4242; };
    logger = new DiagVerboseLogger();
    current = logger;
    DiagServices::diagVerboseLogger = []() -> DiagVerboseLogger& { return *current; };
  }
  void TearDown() override {
    delete logger;
    fs::remove_all(folder);
  }
  void switchOn() {
    DiagServices::verboseDiag = [] { return true; };
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t files() const { return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {})); }

  DiagVerboseLogger* logger = nullptr;
};
DiagVerboseLogger* DiagFixture::current = nullptr;
std::string DiagFixture::folder;

}  // namespace

TEST_F(DiagFixture, OffWritesNothing) {
  DiagServices::verboseDiag = [] { return false; };
  DiagServices::rozVerboseDiagnostic = [] { return false; };
  EXPECT_FALSE(logger->init());
  EXPECT_FALSE(logger->enabled());
  {
    DiagLogger entry;
    EXPECT_FALSE(entry.active());
    entry << "value" << 3 << std::endl;
    EXPECT_EQ(entry.text(), "");
  }
  logger->flush();
  EXPECT_EQ(files(), 0u);
}

TEST_F(DiagFixture, DepthTabsStartEachNewLine) {
  DiagLogger entry(0, new std::stringstream());
  entry.setDepth(2);
  entry << "first" << 7 << std::endl << "second" << static_cast<signed char>('x') << 12LL;
  EXPECT_EQ(entry.text(), "first7\n\t\tsecondx12");
}

TEST_F(DiagFixture, RequestTypesByName) {
  DiagLogger entry(0, new std::stringstream());
  entry << Key::EXCEPTION << " ";
  entry << static_cast<Key::PRequestType>(9);
  entry << Key::LIVE_DBG;
  // The template writes the number, as the hit handlers use it.
  entry << " " << static_cast<int>(Key::DOZED);
  EXPECT_EQ(entry.text(), "EXCEPTION LIVE_DBG 10");
}

TEST_F(DiagFixture, EntriesReachTheLogsFileWithTheirTime) {
  switchOn();
  ASSERT_TRUE(logger->init());
  EXPECT_TRUE(logger->enabled());
  ASSERT_EQ(files(), 2u);
  for (const std::string& path : {logger->logsPath(), logger->stacksPath()}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_NE(logger->logsPath().find("/diag-logs-4242-"), std::string::npos);
  EXPECT_NE(logger->stacksPath().find("/diag-stacks-4242-"), std::string::npos);
  EXPECT_EQ(logger->logsPath().substr(logger->logsPath().find("4242-")),
            logger->stacksPath().substr(logger->stacksPath().find("4242-")));

  {
    DiagLogger entry(ZizoDude::TimerUtil::epochTimeMicros() - 1500, new std::stringstream());
    entry << "done";
  }
  {
    DiagLogger entry;
    EXPECT_TRUE(entry.active());
    entry << "made by default";
  }
  logger->flush();
  std::string text = read(logger->logsPath());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(
          R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4} UTC - TID-[ 0-9-]{6,} \] done \[ (\d+) us\]\n)")))
      << text;
  EXPECT_GE(std::stoll(m[1]), 1500);
  EXPECT_NE(text.find("] made by default [ "), std::string::npos);
}

TEST_F(DiagFixture, WhatIsStillQueuedIsWrittenWhenTheLoggerCloses) {
  switchOn();
  ASSERT_TRUE(logger->init());
  std::string path = logger->logsPath();
  logger->log("last words");
  logger->logStack(-5, "    [J] a/B.c()V:3\n");
  std::string stacks = logger->stacksPath();
  delete logger;
  logger = nullptr;
  EXPECT_NE(read(path).find(" ] last words\n"), std::string::npos);
  EXPECT_NE(read(stacks).find(" ] Stack (hash: -5):\n    [J] a/B.c()V:3\n\n"), std::string::npos);
}

TEST_F(DiagFixture, AFileIsNeverOpenedThroughALinkOrOverAnother) {
  ostrel_test::CapturingApp app;
  fs::create_symlink(folder + "/target", folder + "/planted.verbose.log");
  FILE* file = nullptr;
  EXPECT_FALSE(logger->initFile("planted.verbose.log", &file));
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(fs::exists(folder + "/target"));
  std::ofstream(folder + "/present.verbose.log") << "kept";
  EXPECT_FALSE(logger->initFile("present.verbose.log", &file));
  EXPECT_EQ(read(folder + "/present.verbose.log"), "kept");
  ASSERT_EQ(app.log.lines.size(), 2u);
  EXPECT_EQ(app.log.lines[0],
            "DVL: Error initializing verbose diagnostics logging! (Failed creating logging file: " + folder +
                "/planted.verbose.log)");
}

// The log folder is gone once the logs file is made (it was moved away
// between the two files): the stacks file cannot be made. Verbose
// diagnostics stay off, the logs file's descriptor is closed and the file
// removed, so the folder is left as it was.
TEST_F(DiagFixture, WhenTheSecondFileCannotBeMadeNeitherIsLeft) {
  ostrel_test::CapturingApp app;
  switchOn();
  DiagServices::loggingDir = [] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind("diag-logs-", 0) == 0) return folder + "/gone";
    }
    return folder;
  };
  auto isFree = [](int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
  int firstFree = 0;
  while (!isFree(firstFree)) ++firstFree;

  EXPECT_FALSE(logger->init());
  EXPECT_FALSE(logger->enabled());
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(logger->logsPath(), "");
  EXPECT_TRUE(isFree(firstFree)) << "the logs file's descriptor is closed";
  ASSERT_EQ(app.log.lines.size(), 1u);
  EXPECT_NE(app.log.lines[0].find("(Failed creating logging file: " + folder + "/gone/diag-stacks-4242-"),
            std::string::npos)
      << app.log.lines[0];
  // Entries made now stay empty and nothing reaches a file.
  {
    DiagLogger entry;
    EXPECT_FALSE(entry.active());
  }
  logger->flush();
  EXPECT_EQ(files(), 0u);
}
