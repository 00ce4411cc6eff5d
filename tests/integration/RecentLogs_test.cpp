// Recent log messages end to end, in real JVMs through the loader under
// -Xverify:all, on the logging frameworks Debian ships
// (tests/fixtures/logging): fixtures.RecentLogs logs through log4j 1.2,
// log4j 2 and logback, then throws and catches an exception; the
// exception's hit at the test collector carries the thread's recent
// messages, newest first, with provider, level and logger name, on both
// roads (the logger methods rewritten at their class's first load with the
// capture engine, by a retransformation without it).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "LoggingRun.h"
#include "protocol/messages/HitV5.pb.h"

namespace recent_logs_test {

using ostrel_test::AgentInstallation;
using ostrel_test::hasLine;
using ostrel_test::LoggingRun;

// fixtures is the user's code; org.example is a library.
const char kRecentFilters[] = "filter-type: user\npackages:\n  - fixtures\n";

struct RecentRun : LoggingRun {
  explicit RecentRun(LoggingRun run) : LoggingRun(std::move(run)) {}
  // The hits of the fixture's UnsupportedOperationException.
  std::vector<const HitV5::PHitV5*> exceptionHits() const {
    std::vector<const HitV5::PHitV5*> out;
    for (const HitV5::PHitV5& hit : hits) {
      if (hit.public_metadata().hit_header().exception_header().exception_name() ==
          "java/lang/UnsupportedOperationException")
        out.push_back(&hit);
    }
    return out;
  }
};

RecentRun runRecentLogs(bool engine, const std::string& extraOptions) {
  AgentInstallation install(true, {{"filters.yaml", kRecentFilters}});
  return RecentRun(
      ostrel_test::runLoggingFixture(install, "RecentLogs", engine,
                                     ",token=t,application.name=recent-app,env.id=env-r,deployment.name=1.0"
                                     ",disable.boot.time=true,log.limit=-1,no.double.agent=true",
                                     extraOptions, std::chrono::seconds(120)));
}

struct Line {
  std::string message;
  int provider;
  int level;
  std::string logger;
  bool thirdParty;
};

const std::vector<std::string> kAllFrameworks = {"logback", "log4j2", "log4j"};

// The fixture's lines of the frameworks named, newest first: per framework
// (logback, then log4j 2, then log4j) five, four, three, two, one.
std::vector<Line> expectedLines(const std::vector<std::string>& named = kAllFrameworks) {
  struct Framework {
    const char* name;
    int provider;
  } frameworks[] = {{"logback", 3}, {"log4j2", 2}, {"log4j", 1}};
  std::vector<Line> out;
  for (const Framework& fw : frameworks) {
    if (std::find(named.begin(), named.end(), fw.name) == named.end()) continue;
    const std::string n = fw.name;
    const std::string mine = "fixtures.recent." + n;
    out.push_back({n + " five", fw.provider, 4, mine, false});
    out.push_back({n + " four x", fw.provider, 4, mine, false});
    out.push_back({n + " three", fw.provider, 3, mine, false});
    out.push_back({n + " two", fw.provider, 2, "org.example." + n, true});
    out.push_back({n + " one", fw.provider, 2, mine, false});
  }
  return out;
}

void expectRecentLines(const RecentRun& r, const std::vector<std::string>& named = kAllFrameworks) {
  const std::vector<const HitV5::PHitV5*> hits = r.exceptionHits();
  ASSERT_FALSE(hits.empty()) << "no hit of the fixture's exception";
  const HitV5::PHitV5& hit = *hits.front();
  ASSERT_TRUE(hit.private_attachments().has_zozezuz_snapshot());
  const auto& snapshot = hit.private_attachments().zozezuz_snapshot();
  EXPECT_FALSE(snapshot.has_absence_reason()) << snapshot.absence_reason();
  EXPECT_EQ(snapshot.thread_name(), "main");
  EXPECT_EQ(snapshot.stream_uuid().size(), 36u);
  EXPECT_EQ(snapshot.entry_count(), snapshot.entries_size());
  const std::vector<Line> lines = expectedLines(named);
  std::string listed;
  for (const auto& entry : snapshot.entries())
    listed += entry.message() + " (" + std::to_string(entry.provider_ordinal()) + ", " + entry.logger_name() +
              ")\n";
  SCOPED_TRACE("entries:\n" + listed);
  ASSERT_GE(snapshot.entries_size(), static_cast<int>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].message);
    const auto& entry = snapshot.entries(static_cast<int>(i));
    EXPECT_EQ(entry.message(), lines[i].message);
    EXPECT_EQ(entry.provider_ordinal(), lines[i].provider);
    EXPECT_EQ(entry.log_level_ordinal(), lines[i].level);
    EXPECT_EQ(entry.logger_name(), lines[i].logger);
    EXPECT_EQ(entry.third_party_logger(), lines[i].thirdParty);
    EXPECT_GT(entry.timestamp(), 1600000000000LL);
  }
  // The debug lines are below the configured minimum level.
  for (const auto& entry : snapshot.entries()) EXPECT_EQ(entry.message().find("below-"), std::string::npos);
}

TEST(RecentLogsEndToEnd, TheExceptionsHitCarriesTheThreadsRecentLinesNewestFirstOnBothRoads) {
  OSTREL_NEEDS_LOGGING_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(engine ? "capture engine on" : "capture engine off");
    RecentRun r = runRecentLogs(engine, ",zozezuz.min.log.level=log_level_info");
    SCOPED_TRACE(r.trace());
    ASSERT_FALSE(r.run.timedOut);
    ASSERT_TRUE(hasLine(r.run.out, "recent logs done"));
    expectRecentLines(r);
  }
}

// Naming the supported frameworks leaves the other frameworks' loggers
// unhooked: their lines never reach the thread's ring. log4j 2's hook sits
// on its API's AbstractLogger, which naming log4j 2 keeps too.
TEST(RecentLogsEndToEnd, OnlyTheSupportedFrameworksLinesAreKept) {
  OSTREL_NEEDS_LOGGING_JARS();
  struct Case {
    bool engine;
    const char* frameworks;
    std::vector<std::string> kept;
  } cases[] = {
      {true, "logback", {"logback"}},
      {false, "logback", {"logback"}},
      {true, "log4j2:log4j", {"log4j2", "log4j"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine ? "capture engine on: " : "capture engine off: ") + c.frameworks);
    RecentRun r = runRecentLogs(
        c.engine,
        std::string(",zozezuz.min.log.level=log_level_info,support.logger.frameworks=") + c.frameworks);
    SCOPED_TRACE(r.trace());
    ASSERT_FALSE(r.run.timedOut);
    ASSERT_TRUE(hasLine(r.run.out, "recent logs done"));
    expectRecentLines(r, c.kept);
    const std::vector<const HitV5::PHitV5*> hits = r.exceptionHits();
    ASSERT_FALSE(hits.empty());
    std::set<int> providers;
    for (const Line& line : expectedLines(c.kept)) providers.insert(line.provider);
    for (const auto& entry : hits.front()->private_attachments().zozezuz_snapshot().entries())
      EXPECT_EQ(providers.count(entry.provider_ordinal()), 1u) << entry.message();
  }
}

// The hooks are on before a logger's first call gets through: nothing is
// logged before the first lines (fixtures.FirstLines, "cold"), log4j 2 is
// left at errors only, so that its info lines make no event, and the
// default filters apply. The first line of each framework is kept, and
// before the second. Without the capture engine the fixture logs once the
// logger classes are rewritten, which needs no logging call before.
TEST(RecentLogsEndToEnd, EachFrameworksFirstLineIsKeptOnBothRoads) {
  OSTREL_NEEDS_LOGGING_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(engine ? "capture engine on" : "capture engine off");
    const ostrel_test::FirstLinesRun r = ostrel_test::runFirstLines(engine, false);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("first lines done"));
    EXPECT_TRUE(hasLine(r.run.out, "hooks seen"));
    ASSERT_TRUE(hasLine(r.run.out, "probe hit seen"));
    const HitV5::PHitV5* hit = r.probeHit();
    ASSERT_NE(hit, nullptr);
    const auto& snapshot = hit->private_attachments().zozezuz_snapshot();
    EXPECT_FALSE(snapshot.has_absence_reason()) << snapshot.absence_reason();
    std::vector<std::string> messages;  // newest first
    std::string listed;
    for (const auto& entry : snapshot.entries()) {
      messages.push_back(entry.message());
      listed += entry.message() + "\n";
    }
    SCOPED_TRACE("entries:\n" + listed);
    for (const char* name : {"log4j", "log4j2", "logback"}) {
      const std::string fw = name;
      const auto first = std::find(messages.begin(), messages.end(), "first-" + fw);
      const auto second = std::find(messages.begin(), messages.end(), "second-" + fw);
      EXPECT_NE(first, messages.end()) << fw;
      EXPECT_NE(second, messages.end()) << fw;
      if (first != messages.end() && second != messages.end()) {
        EXPECT_LT(second, first) << fw;
      }
    }
  }
}

TEST(RecentLogsEndToEnd, WithTheSwitchOffTheHitsRecentLogSnapshotIsEmpty) {
  OSTREL_NEEDS_LOGGING_JARS();
  RecentRun r = runRecentLogs(true, ",no.zozezuz=true");
  SCOPED_TRACE(r.trace());
  ASSERT_FALSE(r.run.timedOut);
  ASSERT_TRUE(hasLine(r.run.out, "recent logs done"));
  const std::vector<const HitV5::PHitV5*> hits = r.exceptionHits();
  ASSERT_FALSE(hits.empty()) << "no hit of the fixture's exception";
  // The sender gives every hit the snapshot message, empty when the hit
  // had no recent messages.
  for (const HitV5::PHitV5* hit : hits)
    EXPECT_EQ(hit->private_attachments().zozezuz_snapshot().ByteSizeLong(), 0u);
}

}  // namespace recent_logs_test
