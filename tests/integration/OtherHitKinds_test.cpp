// Custom events end to end, and the limit on a hit's processing time:
// fixtures.CustomEvents raises custom events through the agent's Java side
// (AH.iH) under the agent (through the loader), and the hits that reach the
// test collector at "/agent/hv5" are read back with the links the
// application got; fixtures.DeepSnapshot throws while a deep object graph is
// a local, under a processing-time limit too short for its snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "platform/ShortKeyBase64Encoder.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/HitPrinter.h"

using namespace ostrel_test;
using ::testing::HasSubstr;

// Named: the integration sources are compiled as one unit.
namespace other_hit_kinds_test {

const char kIdentity[] = "token=test-token,application.name=kinds-app,env.id=env-1,deployment.name=1.0";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
const char kAborted[] = "ERROR: HitHandler::shouldAbort: TRUE: Duration exceeded threshold.";

// The part of a tiny key's text that carries the hit's time: the key is 21
// bytes of the request key's data, then the time as 8 little-endian bytes,
// in Base64, so its last 11 symbols are the time's alone.
std::string timePartOfLink(long long hitTime) {
  char bytes[29] = {};
  for (int i = 0; i < 8; ++i) bytes[21 + i] = static_cast<char>((hitTime >> (8 * i)) & 0xFF);
  return ShortKeyBase64Encoder::encode(bytes, sizeof(bytes)).substr(28);
}

class OtherHitKinds : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override { collector.stop(); }

  ChildResult run(AgentInstallation& install, const std::string& mainClass,
                  const std::vector<std::string>& properties = {}) {
    return runJava(
        JvmArgs(mainClass)
            .options({"-Dkavrin.quenta.no.double.agent=true", "-Dkavrin.quenta.disable.boot.time=true"})
            .options(properties)
            .agent(install.loader(),
                   "collector.url=" + collector.baseUrl() + "," + kIdentity + ",log.limit=-1")
            .checkJni(),
        install.environment(), std::chrono::seconds(120));
  }

  // The hits of one event type, in arrival order.
  std::vector<HitV5::PHitV5> hitsOf(Key::PV5EventType type) const {
    std::vector<HitV5::PHitV5> out;
    for (const auto& request : collector.requests("/agent/hv5")) {
      HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
      if (hit.event_type() == type) out.push_back(hit);
    }
    return out;
  }
  static std::string printed(const HitV5::PHitV5& hit) {
    std::string all;
    for (const std::string& line : TestCollector::HitPrinter::describe(hit)) all += line + "\n";
    return all;
  }

  TestCollector::Collector collector;
};

TEST_F(OtherHitKinds, CustomEventsAreRecordedAndLinkedOnlyWithinTheBudgetUnlessForced) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result = run(install, "fixtures.CustomEvents");
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(hasLine(result.out, "CE done"));

  // What the application got back: "@@@" and the hit's short link for each
  // recorded event, null for the one the budget refused.
  static const std::regex linked("^CE (\\w+) @@@(\\S+/(\\S+))$");
  std::vector<std::string> keyTexts;
  for (const char* round : {"first", "second", "forced"}) {
    const std::vector<std::string> lines = linesStartingWith(result.out, std::string("CE ") + round + " ");
    ASSERT_EQ(lines.size(), 1u) << round;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, linked)) << lines[0];
    keyTexts.push_back(match[3]);
  }
  EXPECT_TRUE(hasLine(result.out, "CE refused null"));
  EXPECT_EQ(countOf(log, "Rovuda: Failed to handle Rovuda"), 0u) << "a refusal by the budget is silent";

  const std::vector<HitV5::PHitV5> hits = hitsOf(Key::ET_ROVUDA);
  ASSERT_EQ(hits.size(), 3u);
  struct Row {
    const char* message;
    bool force;
    int extraContextSize;
  };
  const Row rows[] = {{"first message", false, 2}, {"second message", false, 0}, {"forced message", true, 0}};
  for (size_t i = 0; i < hits.size(); ++i) {
    const HitV5::PHitV5& hit = hits[i];
    SCOPED_TRACE(printed(hit));
    const Key::PRequestKeyV5& key = hit.public_metadata().request_key();
    EXPECT_EQ(key.event_type(), Key::ROVUDA);
    EXPECT_EQ(key.class_name(), "fixtures/CustomEvents");
    EXPECT_EQ(key.method_name(), "raise");
    EXPECT_EQ(key.event_desc_hash(), hits[0].public_metadata().request_key().event_desc_hash())
        << "one framework and event name, whatever the message";
    const HitV5::PHitV5RovudaHeader& header = hit.public_metadata().hit_header().rovuda_header();
    EXPECT_EQ(header.rovuda_framework_id(), "shop-framework");
    EXPECT_EQ(header.rovuda_client_id(), "client-7");
    EXPECT_EQ(header.rovuda_event_name(), "order-failed");
    EXPECT_EQ(header.rovuda_message(), rows[i].message);
    EXPECT_EQ(header.rovuda_force_snapshot(), rows[i].force);
    EXPECT_EQ(header.rovuda_extra_context_size(), rows[i].extraContextSize);
    // The application's link is this hit's: its tiny key carries the hit's time.
    ASSERT_EQ(keyTexts[i].size(), 39u) << keyTexts[i];
    EXPECT_EQ(keyTexts[i].substr(28), timePartOfLink(hit.public_metadata().hit_timestamp())) << keyTexts[i];
  }
  EXPECT_NE(hits[0].public_metadata().request_key().event_desc_hash(), 0);
  // The collector prints the custom event's header and its extra context.
  EXPECT_THAT(printed(hits[0]),
              HasSubstr("  custom event shop-framework/order-failed client client-7: first message (extra "
                        "context 2)\n    [Ljava/lang/Object;"));
  EXPECT_THAT(printed(hits[2]), HasSubstr("(forced)"));
}

// The threshold is 1 ms: the first snapshot of a deep graph takes longer,
// stops, and excludes its thread for the time-out, so every later hit of
// the thread stops at once. The recording budget is lifted and the depth
// raised to the graph's, so that the snapshot has some 6,000 objects to
// record, checking its time before each: under the default budget of a few
// hundred objects a fast machine took the whole snapshot in about 1 ms, and
// whether a check fell after the threshold was chance.
TEST_F(OtherHitKinds, AHitOverItsProcessingTimeLimitStopsAndItsThreadIsExcluded) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  ChildResult result =
      run(install, "fixtures.DeepSnapshot",
          {"-Dkavrin.quenta.roz.snapshot.duration.threshold=1",
           "-Dkavrin.quenta.roz.snapshot.duration.timeout=60000", "-Dkavrin.quenta.max.depth=12",
           "-Dkavrin.quenta.v5.cart.amounts=-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1"});
  ASSERT_FALSE(result.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(result, log));
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(hasLine(result.out, "DS done"));
  EXPECT_THAT(log, HasSubstr("Snapshot processing limit set to: 1 milli and a time out of: 60000 milli"));
  EXPECT_THAT(log, HasSubstr("v5 cart settings: NO_LIMIT,NO_LIMIT,NO_LIMIT"));
  EXPECT_TRUE(hasLine(result.out, "DS caught first"));
  EXPECT_TRUE(hasLine(result.out, "DS caught second"));

  // Each throw either stopped (one line each) or, before the first stop,
  // was sent; once one stopped, none after it was.
  std::vector<std::string> sent;
  for (const HitV5::PHitV5& hit : hitsOf(Key::ET_EXCEPTION)) {
    const std::string name = hit.public_metadata().hit_header().exception_header().exception_name();
    if (name == "java/lang/IllegalStateException" || name == "java/lang/IllegalArgumentException")
      sent.push_back(name);
  }
  const size_t stopped = countOf(log, kAborted);
  EXPECT_GE(stopped, 1u);
  EXPECT_EQ(stopped + sent.size(), 2u);
  if (!sent.empty()) {
    EXPECT_EQ(sent[0], "java/lang/IllegalStateException") << "only the first throw may be sent";
  }

  // The thread stays excluded for the time-out.
  const std::vector<std::string> excluded = linesStartingWith(result.out, "DS excluded-for ");
  ASSERT_EQ(excluded.size(), 1u);
  const long long remaining = std::stoll(excluded[0].substr(std::string("DS excluded-for ").size()));
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 60000);
}

}  // namespace other_hit_kinds_test
