// Live-debugging breakpoints end to end, through the loader with the
// capture engine on: a poll reply of the test collector sets breakpoints
// on lines of fixtures.Breakpoints while it runs; the hits of each
// breakpoint reach "/agent/hv5" with their id and counts up to the maximum,
// then stop; the applied ids go to "/agent/ldaa" again and again while the
// collector answers it with an error, and stop once it acknowledged them;
// a class loaded after the list arrived gets its breakpoint as it is
// prepared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/LiveDebugging.pb.h"
#include "protocol/messages/Service.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace live_debugging_test {

const char kIdentity[] = "token=test-token,application.name=ld-app,env.id=env-1,deployment.name=1.0";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
// The lines of tests/fixtures/java/fixtures/Breakpoints.java marked
// "breakpoint line": one in tick(), one in the nested class Late.
constexpr int kTickLine = 18;
constexpr int kLateLine = 23;
constexpr int kTickId = 41;
constexpr int kLateId = 42;
// Acknowledgements of the first id answered with an error before one is
// answered properly.
constexpr int kRefusedAcks = 2;

LiveDebugging::PBreakpoint breakpoint(int id, int line, int max) {
  LiveDebugging::PBreakpoint b;
  b.set_id(id);
  b.set_file_path("src/test/java/fixtures/Breakpoints.java");
  b.set_line_number(line);
  b.set_enabled(true);
  b.set_max_hit_count(max);
  return b;
}

class LiveDebugging : public ::testing::Test {
 protected:
  void SetUp() override {
    markers_ = install_.dir.path() + "/markers";
    std::filesystem::create_directories(markers_);
    TestCollector::Collector::Options options;
    options.onRequest = [this](const TestCollector::RecordedRequest& request) { seen(request); };
    collector_.start(options);
    collector_.setStatus("/agent/ldaa", 503);
    Service::PAgentPollResponse poll;
    poll.set_should_dormant(false);
    AppSettings::PApplicationSetting* settings = poll.mutable_app_settings();
    settings->set_settingsid("ld-settings-1");
    *settings->add_breakpoints() = breakpoint(kTickId, kTickLine, 2);
    *settings->add_breakpoints() = breakpoint(kLateId, kLateLine, 1);
    collector_.setPollReply(poll);
  }
  void TearDown() override {
    EXPECT_EQ(collector_.undecodableCount(), 0u);
    collector_.stop();
  }

  // On the collector's thread: records the breakpoint hits and the
  // acknowledgements, answers acknowledgements properly from the
  // (kRefusedAcks + 1)th on, and tells the fixture where it stands.
  void seen(const TestCollector::RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(lock_);
    if (request.path == "/agent/hv5") {
      const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
      if (hit.event_type() != Key::ET_LIVE_DBG) return;
      const auto& header = hit.public_metadata().hit_header().live_dbg_header();
      hits_.emplace_back(header.breakpoint_id(), header.hit_count());
    } else if (request.path == "/agent/ldaa") {
      const auto ack = request.bodyAs<::LiveDebugging::PBreakpointAppliedAck>();
      acks_.emplace_back(ack.breakpointids().begin(), ack.breakpointids().end());
      // The status is chosen after this call: this one is answered properly.
      if (acks_.size() == static_cast<size_t>(kRefusedAcks + 1)) collector_.setStatus("/agent/ldaa", 0);
    } else {
      return;
    }
    const size_t tickHits = count(kTickId), lateHits = count(kLateId);
    // The late class comes once the loop's id was acknowledged, so that
    // each acknowledgement carries one of the two ids.
    const bool tickAcked = acks_.size() > static_cast<size_t>(kRefusedAcks);
    if (tickHits >= 2 && tickAcked) std::ofstream(markers_ + "/late") << "ok";
    const bool lateAcked =
        tickAcked && std::find(acks_.back().begin(), acks_.back().end(), kLateId) != acks_.back().end();
    if (tickHits >= 2 && lateHits >= 1 && lateAcked) std::ofstream(markers_ + "/done") << "ok";
  }
  size_t count(int id) const {
    size_t n = 0;
    for (const auto& hit : hits_) n += hit.first == id ? 1 : 0;
    return n;
  }

  AgentInstallation install_{true, {{"filters.yaml", kFilters}}};
  TestCollector::Collector collector_;
  std::string markers_;
  std::mutex lock_;
  std::vector<std::pair<int, int>> hits_;
  std::vector<std::vector<int>> acks_;
};

TEST_F(LiveDebugging, BreakpointsReportTheirHitsUpToTheMaximumAndTheirIdsUntilAcknowledged) {
  ChildResult result =
      runJava(JvmArgs("fixtures.Breakpoints")
                  .options({"-Dkavrin.quenta.no.double.agent=true", "-Dkavrin.quenta.disable.boot.time=true"})
                  .agent(install_.loader(),
                         "collector.url=" + collector_.baseUrl() + "," + kIdentity + ",log.limit=-1")
                  .checkJni()
                  .verifyAll()
                  .arg(markers_),
              install_.environment(), std::chrono::seconds(120));
  const std::string log = install_.agentLog();
  std::lock_guard<std::mutex> lock(lock_);
  std::string acks;
  for (const auto& ack : acks_) {
    acks += "[";
    for (int id : ack) acks += " " + std::to_string(id);
    acks += " ]";
  }
  SCOPED_TRACE(runTrace(result) + "\nacks: " + acks + "\nagent log:\n" + log);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "BP done"));
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("VerifyError")));

  // Two hits of the loop's breakpoint, counted 1 and 2, and no more
  // although the line ran on; one of the late class's.
  std::vector<std::pair<int, int>> hits = hits_;
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::pair<int, int>>{{kTickId, 1}, {kTickId, 2}, {kLateId, 1}}));
  EXPECT_THAT(log, HasSubstr("Live Debugging: Received new breakpoint settings. Updating breakpoints."));
  EXPECT_EQ(countOf(log, "Live Debugging: Received new breakpoint settings."), 1u)
      << "every poll repeats the list: it is taken once";

  // The loop's id went out until the collector acknowledged it, the late
  // class's once it was placed; nothing after the last acknowledgement.
  ASSERT_GE(acks_.size(), static_cast<size_t>(kRefusedAcks + 1));
  for (int i = 0; i <= kRefusedAcks; ++i)
    EXPECT_EQ(acks_[static_cast<size_t>(i)], std::vector<int>{kTickId}) << i;
  EXPECT_EQ(acks_.back(), std::vector<int>{kLateId});
  EXPECT_EQ(acks_.size(), static_cast<size_t>(kRefusedAcks + 2));
}

}  // namespace live_debugging_test
