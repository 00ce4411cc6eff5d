// Recent log messages end to end, in real JVMs through the loader under
// -Xverify:all, on the logging frameworks Debian ships
// (tests/fixtures/logging): fixtures.RecentLogs logs through log4j 1.2,
// log4j 2 and logback, then throws and catches an exception; the
// exception's hit at the test collector carries the thread's recent
// messages, newest first, with provider, level and logger name, on both
// roads (the logger methods rewritten at their class's first load with the
// capture engine, by a retransformation without it). fixtures.StatusLines
// has one framework report on its own configuration meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

// ---------------------------------------------------------------- status messages

// A framework's own status reporting, turned on by its configuration file
// (fixtures.StatusLines): log4j 2's StatusLogger at status="WARN" makes its
// debug and info messages through the same AbstractLogger methods the hook
// sits on and prints only its warnings and errors; logback's status manager
// (debug="true") and log4j 1.2's LogLog (log4j.debug=true) print theirs
// without a logger. Each file names an appender it never defines, which
// gives an error of the framework's own at each configuration.
struct StatusFramework {
  const char* name;
  int provider;
  const char* providerName;  // a log event's
  const char* file;
  const char* config;
  const char* statusError;
  const char* loggerClass;  // the recent-log hook's
};

const StatusFramework kStatusFrameworks[] = {
    {"log4j2", 2, "Log4j2", "log4j2.xml",
     R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="WARN">
  <Appenders>
    <Console name="Out" target="SYSTEM_OUT"><PatternLayout pattern="%p %c %m%n"/></Console>
  </Appenders>
  <Loggers>
    <Root level="info"><AppenderRef ref="Out"/><AppenderRef ref="Missing"/></Root>
  </Loggers>
</Configuration>
)",
     R"(Unable to locate appender "Missing")", "org/apache/logging/log4j/spi/AbstractLogger"},
    {"logback", 3, "Log-back", "logback.xml",
     R"(<configuration debug="true">
  <appender name="Out" class="ch.qos.logback.core.ConsoleAppender">
    <encoder><pattern>%level %logger %msg%n</pattern></encoder>
  </appender>
  <root level="INFO"><appender-ref ref="Out"/><appender-ref ref="Missing"/></root>
</configuration>
)",
     "Could not find an appender named [Missing]", "ch/qos/logback/classic/Logger"},
    {"log4j", 1, "Log4j", "log4j.properties",
     R"(log4j.debug=true
log4j.rootLogger=INFO, Out, Missing
log4j.appender.Out=org.apache.log4j.ConsoleAppender
log4j.appender.Out.layout=org.apache.log4j.PatternLayout
log4j.appender.Out.layout.ConversionPattern=%p %c %m%n
)",
     R"(Could not instantiate appender named "Missing")", "org/apache/log4j/Category"},
};

RecentRun runStatusLines(const StatusFramework& fw, bool engine) {
  AgentInstallation install(true, {{"filters.yaml", kRecentFilters}});
  const std::string config = install.dir.path() + "/" + fw.file;
  std::ofstream(config) << fw.config;
  std::vector<std::string> jvmOptions = {std::string("-Dfixtures.status.framework=") + fw.name,
                                         "-Dfixtures.status.config=" + config};
  // log4j 2 finds its file itself, as an application's would.
  if (std::string(fw.name) == "log4j2") jvmOptions.push_back("-Dlog4j.configurationFile=" + config);
  if (!engine) jvmOptions.push_back(std::string("-Dfixtures.status.await=") + fw.loggerClass);
  // The log-event hits are counted: no retransformation batch (of the
  // hooks of the first hits' places) falls among the events.
  return RecentRun(ostrel_test::runLoggingFixture(
      install, "StatusLines", engine,
      ",token=t,application.name=status-app,env.id=env-s,deployment.name=1.0"
      ",disable.boot.time=true,log.limit=-1,no.double.agent=true,no.dynamic.inst=true",
      "", std::chrono::seconds(120), jvmOptions));
}

// The recent lines are the application's lines alone, whatever the
// framework reports of itself meanwhile on the same thread; log events
// are the application's too.
TEST(RecentLogsEndToEnd, AFrameworksOwnStatusMessagesAreNotKeptOnBothRoads) {
  OSTREL_NEEDS_LOGGING_JARS();
  for (const StatusFramework& fw : kStatusFrameworks) {
    for (bool engine : {true, false}) {
      SCOPED_TRACE(std::string(fw.name) + (engine ? ", capture engine on" : ", capture engine off"));
      const RecentRun r = runStatusLines(fw, engine);
      SCOPED_TRACE(r.trace());
      ASSERT_TRUE(r.ranThrough("status lines done"));
      ASSERT_FALSE(
          hasLine(r.run.out, std::string("the agent's worker did not retransform ") + fw.loggerClass));
      // The framework reported its own error at both configurations, the
      // second one with the hooks in.
      EXPECT_GE(ostrel_test::countOf(r.run.out + r.run.err, fw.statusError), 2u);

      const std::vector<const HitV5::PHitV5*> hits = r.exceptionHits();
      ASSERT_FALSE(hits.empty()) << "no hit of the fixture's exception";
      const auto& snapshot = hits.front()->private_attachments().zozezuz_snapshot();
      EXPECT_FALSE(snapshot.has_absence_reason()) << snapshot.absence_reason();
      // message, provider, level, logger; newest first.
      std::vector<std::string> kept;
      for (const auto& entry : snapshot.entries())
        kept.push_back(entry.message() + " | " + std::to_string(entry.provider_ordinal()) + " | " +
                       std::to_string(entry.log_level_ordinal()) + " | " + entry.logger_name());
      const std::string n = fw.name;
      const std::string provider = " | " + std::to_string(fw.provider);
      const std::string logger = " | fixtures.status." + n;
      EXPECT_EQ(kept, (std::vector<std::string>{n + " three" + provider + " | 4" + logger,
                                                n + " two" + provider + " | 3" + logger,
                                                n + " one" + provider + " | 2" + logger}));

      // The framework's own error makes no log event; the application's
      // warning and error, logged after it, do.
      size_t applications = 0;
      for (const HitV5::PHitV5& hit : r.hits) {
        if (hit.event_type() != Key::ET_DIRI) continue;
        const auto& header = hit.public_metadata().hit_header().diri_header();
        EXPECT_EQ(header.diri_error_message().find(fw.statusError), std::string::npos)
            << header.diri_error_message();
        if (header.diri_log_provider() == fw.providerName &&
            (header.diri_error_message().rfind(n + " two", 0) == 0 ||
             header.diri_error_message().rfind(n + " three", 0) == 0))
          ++applications;
      }
      EXPECT_EQ(applications, 2u);
    }
  }
}

}  // namespace recent_logs_test
