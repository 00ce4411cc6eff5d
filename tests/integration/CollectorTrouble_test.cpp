// The agent against a collector in trouble, through the loader: the test
// collector goes down and comes back, answers 500 to everything for a while,
// or accepts requests and never answers. fixtures.Outage throws one hit after
// another from throw sites of their own; every hit the agent took reaches
// the collector once it is back, and no message file outlives the JVM (the
// launcher checks the JVM's temporary folder after every run).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "MessageFileWatch.h"
#include "WaitUntil.h"
#include "platform/TestFiles.h"
#include "protocol/messages/HitV5.pb.h"
#include "support/EndedProcess.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using namespace std::chrono_literals;

// Named: the integration sources are compiled as one unit.
namespace collector_trouble_test {

const char kIdentity[] = "token=test-token,application.name=outage-app,env.id=env-1,deployment.name=1.0";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
const char kHitPrefix[] = "outage hit ";

using Clock = std::chrono::system_clock;

long long epochMillis(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// n -> when the application caught its n-th exception (epoch milliseconds).
std::map<int, long long> thrown(const std::string& out) {
  std::map<int, long long> at;
  for (const std::string& line : linesStartingWith(out, "OUT ")) {
    std::istringstream fields(line.substr(4));
    int n = -1;
    long long millis = 0;
    if (fields >> n >> millis) at[n] = millis;
  }
  return at;
}

// The n of every hit the collector received, with how often each came.
std::map<int, int> received(const TestCollector::Collector& collector) {
  std::map<int, int> seen;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const auto hit = request.bodyAs<HitV5::PHitV5>();
    const std::string& text =
        hit.public_metadata().hit_header().exception_header().exception_detail_message();
    if (text.rfind(kHitPrefix, 0) == 0) ++seen[std::stoi(text.substr(sizeof kHitPrefix - 1))];
  }
  return seen;
}

// The agent log's lines about sending, connecting and message files.
std::string linesOfNote(const std::string& log) {
  std::string lines;
  for (const std::string& line : splitLines(log)) {
    for (const char* part : {"ERROR", "WARN", "HitV5Sender", "registered successfully", "message files",
                             "Collector is", "Attempting", "VM death"}) {
      if (line.find(part) != std::string::npos) {
        lines += line + "\n";
        break;
      }
    }
  }
  return lines;
}

// Whether the log has `part`, without printing the whole log when it has not.
MATCHER_P(HasText, part, "") {
  return arg.find(part) != std::string::npos;
}

class CollectorTrouble : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    if (trouble.joinable()) trouble.join();
    collector.stop();
  }

  // Runs fixtures.Outage, which throws every `pauseMs` until the trouble is
  // over and the agent sent hits again (the marker "done"); statistics and
  // hits go out every second.
  ChildResult run(AgentInstallation& install, int pauseMs) {
    return runJava(JvmArgs("fixtures.Outage")
                       .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                                    ",stats.interval=1,log.limit=-1")
                       .checkJni()
                       .args({install.dir.path(), std::to_string(pauseMs)}),
                   install.environment(), std::chrono::seconds(300));
  }

  // Once the first hit arrived (the agent takes hits) and `wait` later,
  // runs `start`; once the agent log shows every text of `seen` (the agent
  // met the trouble), runs `end`; once the collector then took a hit again,
  // tells the application it is done. Records when the trouble began and
  // ended. An empty `seen` leaves the trouble on: the application is done
  // once `over` holds.
  void troubleAfterFirstHit(const AgentInstallation& install, std::chrono::milliseconds wait,
                            std::function<void()> start, const std::vector<std::string>& seen,
                            std::function<void()> end, std::function<bool()> over = {}) {
    trouble = std::thread([this, &install, wait, start, seen, end, over] {
      const std::string done = install.dir.path() + "/done";
      if (!collector.waitFor("/agent/hv5", 1, 180s)) return void(std::ofstream(done));
      std::this_thread::sleep_for(wait);
      troubleStart = Clock::now();
      start();
      if (seen.empty()) {
        waitUntil(over, 180s);
      } else {
        troubleSeen = waitUntil(
            [&] {
              const std::string log = install.agentLog();
              for (const std::string& text : seen) {
                if (log.find(text) == std::string::npos) return false;
              }
              return true;
            },
            180s);
        end();
        troubleEnd = Clock::now();
        const size_t before = collector.requests("/agent/hv5").size();
        waitUntil([&] { return collector.requests("/agent/hv5").size() > before; }, 180s);
      }
      std::ofstream marker(done);
    });
  }

  // The trouble began and ended, and every hit from the first that arrived
  // on reached the collector; some of them were taken before the trouble
  // began. Returns how many were taken before.
  size_t checkEveryHitArrived(const ChildResult& result) {
    EXPECT_TRUE(troubleSeen) << "the agent never met the trouble";
    EXPECT_NE(troubleEnd, Clock::time_point()) << "the trouble never ended";
    const std::map<int, long long> caught = thrown(result.out);
    const std::map<int, int> seen = received(collector);
    EXPECT_FALSE(seen.empty());
    if (seen.empty()) return 0;
    const int first = seen.begin()->first;
    std::vector<int> missing;
    size_t before = 0;
    for (const auto& [n, millis] : caught) {
      if (n < first) continue;
      if (seen.count(n) == 0) missing.push_back(n);
      if (millis < epochMillis(troubleStart)) ++before;
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " hits lost, the first " << missing.front();
    EXPECT_EQ(collector.undecodableCount(), 0u);
    return before;
  }

  // After the run: the trouble over, the JVM ended by itself after its last
  // throw. The agent log.
  std::string finish(const AgentInstallation& install, const ChildResult& result) {
    if (trouble.joinable()) trouble.join();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(hasLine(result.out, "OUT done"));
    return install.agentLog();
  }

  TestCollector::Collector collector;
  std::thread trouble;
  Clock::time_point troubleStart = Clock::time_point::max();
  Clock::time_point troubleEnd;
  bool troubleSeen = false;
};

// Down until two polls failed and the agent took the collector for gone:
// it pings until it is back and registers again; the hits taken before and
// during the outage go out then.
TEST_F(CollectorTrouble, HitsTakenBeforeAnOutageArriveWhenTheCollectorIsBack) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  troubleAfterFirstHit(
      install, 2s, [this] { collector.refuseConnections(true); },
      {"Failed to send hitV5: 7", "Collector is down!"}, [this] { collector.refuseConnections(false); });
  ChildResult result = run(install, 180);
  const std::string log = finish(install, result);
  SCOPED_TRACE("agent log lines of note:\n" + linesOfNote(log));
  EXPECT_GT(checkEveryHitArrived(result), 0u);
  EXPECT_THAT(log, HasText("Collector is down!"));
  EXPECT_GE(countOf(log, "Agent registered successfully"), 2u);
  EXPECT_THAT(log, HasText("Failed to send hitV5: 7"));
  EXPECT_THAT(log, HasText("hits the collector did not take"));
  EXPECT_THAT(log, ::testing::Not(HasText("hits dropped since the last report")));
}

// A collector answering 500 to everything until a hit met it: the hits it
// did not take are kept and delivered when it answers again. A message file
// an ended process left behind is removed once the agent registered.
TEST_F(CollectorTrouble, HitsRefusedWithServerErrorsArriveWhenTheCollectorRecovers) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  const std::string abandoned =
      install.dir.path() + "/kavrin.quenta." + std::to_string(endedProcessId()) + ".5.msg";
  std::ofstream(abandoned) << "a hit of an ended process";
  troubleAfterFirstHit(
      install, 1s, [this] { collector.answerEveryRequestWith(500); },
      {"Failed to send hitV5: HTTP 500", "hits the collector did not take"},
      [this] { collector.answerEveryRequestWith(0); });
  ChildResult result = run(install, 100);
  const std::string log = finish(install, result);
  SCOPED_TRACE("agent log lines of note:\n" + linesOfNote(log));
  EXPECT_GT(checkEveryHitArrived(result), 0u);
  EXPECT_THAT(log, HasText("Failed to send hitV5: HTTP 500"));
  EXPECT_THAT(log, HasText("hits the collector did not take"));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_THAT(log, HasText("SharedFolders: removed 1 message files of processes that ended"));
}

// A collector whose replies to hits are 300 MB of a well-formed message that
// does not say its size, and whose poll replies announce 2.5 GB: each is cut
// off at the bound of 32 MiB while it is read (no message file grows past
// it), the hits count as not taken, as after a 5xx, and every one of them
// arrives once the replies are small again.
TEST_F(CollectorTrouble, HitsWhoseRepliesAreOverTheBoundArriveOnceTheRepliesShrink) {
  constexpr uint64_t kBound = 32 << 20;
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  troubleAfterFirstHit(
      install, 1s,
      [this] {
        collector.padReplies("/agent/hv5", 300ull << 20, false);
        collector.padReplies("/agent/poll", 2500ull << 20, true);
      },
      {"Failed to send hitV5: 63", "hits the collector did not take", "Failed to poll collector: 63"},
      [this] {
        collector.padReplies("/agent/hv5", 0, false);
        collector.padReplies("/agent/poll", 0, false);
      });
  MessageFileWatch files(install.dir.path());
  ChildResult result = run(install, 100);
  const std::string log = finish(install, result);
  SCOPED_TRACE("agent log lines of note:\n" + linesOfNote(log));
  EXPECT_GT(checkEveryHitArrived(result), 0u);
  EXPECT_LE(files.largest(), kBound);
  const std::string bound = ", over the bound of " + std::to_string(kBound) + " bytes on a reply.";
  EXPECT_THAT(log, HasText("The collector's reply to /agent/hv5 was cut off: "));
  EXPECT_THAT(log, HasText("bytes had come" + bound));
  EXPECT_THAT(
      log, HasText("The collector's reply to /agent/poll was cut off: 2621440000 bytes announced" + bound));
}

// A collector whose answer to the first hit announces 1 MB and sends a byte
// every 0.3 s: that transfer ends once it moved less than 1 KiB a second for
// 30 s (before, it held the single sender, and every poll, report and hit
// behind it, for the JVM's whole life). The hit is kept and arrives once
// the collector answers as it should, with every hit after it, and polls
// and statistics flow again.
TEST_F(CollectorTrouble, AHitWhoseAnswerTricklesInIsEndedKeptAndSentAgain) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  collector.trickleReplies("/agent/hv5", 1 << 20, 300ms);
  const std::string stalled = "CURLServiceProvider: The transfer of /agent/hv5 to the collector at " +
                              collector.baseUrl() +
                              " moved less than 1024 bytes a second for 30 s and was ended";
  size_t requestsAtTheEnd = 0;
  trouble = std::thread([&] {
    const std::string done = install.dir.path() + "/done";
    troubleStart = Clock::now();
    troubleSeen = waitUntil([&] { return install.agentLog().find(stalled) != std::string::npos; }, 180s);
    collector.trickleReplies("/agent/hv5", 0, 0ms);
    troubleEnd = Clock::now();
    requestsAtTheEnd = collector.requests().size();
    // Polls and statistics after the trouble, and a hit taken after it.
    const size_t hitsBefore = collector.requests("/agent/hv5").size();
    waitUntil(
        [&] {
          size_t polls = 0;
          size_t stats = 0;
          const auto records = collector.requests();
          for (size_t i = requestsAtTheEnd; i < records.size(); ++i) {
            polls += records[i].path == "/agent/poll" ? 1 : 0;
            stats += records[i].path == "/agent/sdc" ? 1 : 0;
          }
          return polls > 0 && stats > 0 && collector.requests("/agent/hv5").size() > hitsBefore + 1;
        },
        180s);
    std::ofstream marker(done);
  });
  ChildResult result = run(install, 500);
  const std::string log = finish(install, result);
  SCOPED_TRACE("agent log lines of note:\n" + linesOfNote(log));
  checkEveryHitArrived(result);
  // The first hit came twice at least: the answer that trickled, and once
  // more (the hits of the first second are not taken: boot time).
  const std::map<int, int> seen = received(collector);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.begin()->second, 2);
  EXPECT_THAT(log,
              HasText("Failed to send hitV5: 28 (Operation too slow. Less than 1024 bytes/sec transferred "
                      "the last 30 seconds)"));
  EXPECT_THAT(log, HasText("hits the collector did not take"));
  size_t polls = 0;
  size_t stats = 0;
  const auto records = collector.requests();
  for (size_t i = requestsAtTheEnd; i < records.size(); ++i) {
    polls += records[i].path == "/agent/poll" ? 1 : 0;
    stats += records[i].path == "/agent/sdc" ? 1 : 0;
  }
  EXPECT_GT(polls, 0u);
  EXPECT_GT(stats, 0u);
}

// A collector that accepts requests and never answers holds the sender in
// its transfer while hits and reports queue behind it: the JVM still exits,
// and their files (hit texts) go with it.
TEST_F(CollectorTrouble, NoMessageFileOutlivesTheJvmWhenTheCollectorNeverAnswers) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  // Done once the agent wrote more hits than the collector read.
  troubleAfterFirstHit(
      install, 0s, [this] { collector.neverAnswer(true); }, {}, [] {},
      [&] {
        return countOf(install.agentLog(), "sendClientMessage called for hitV5") >
               collector.requests("/agent/hv5").size() + 1;
      });
  ChildResult result = run(install, 100);
  const std::string log = finish(install, result);
  SCOPED_TRACE("agent log lines of note:\n" + linesOfNote(log));
  // Hits were written to message files that never went out; the launcher
  // found none of them after the JVM ended.
  EXPECT_GT(countOf(log, "sendClientMessage called for hitV5"), collector.requests("/agent/hv5").size());
  EXPECT_TRUE(messageFilesOf(result.pid, install.dir.path()).empty());
}

}  // namespace collector_trouble_test
