// Request invocation counts end to end, in real JVMs through the loader: a
// method's first hit gives it an invocation counter, the agent makes the
// method count its calls, and the counts reach the test collector's
// statistics reports as the key's invocation_count.
//  - capture engine on: the method's prologue already calls the dispatch
//    method of its frame slot; the agent generates the counter class and
//    turns the slot's switch on, at once, on the hit's thread;
//  - capture engine off: the method's class is retransformed by the agent's
//    worker and its code rewritten through the agent's Java side, once: the
//    hits of later keys at the method, which meet the method's new code,
//    share its counter and queue nothing.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Stats.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;

// Named: the integration sources are compiled as one unit.
namespace invocation_counts_test {

bool isRefuseKey(const Key::PRequestKeyV5& key) {
  return key.method_name() == "refuse";
}

// Whether a statistics report has hit counts, or invocation counts, of the
// fixture's key.
bool hasRefuseHits(const Stats::PAgentStats& report) {
  for (const auto& entry : report.minimized_stats().minimized_request_stats())
    if (isRefuseKey(entry.request_key()) && entry.total_hit_count() > 0) return true;
  return false;
}
bool hasRefuseInvocations(const Stats::PAgentStats& report) {
  for (const auto& entry : report.minimized_stats().minimized_request_stats())
    if (isRefuseKey(entry.request_key()) && entry.invocation_count() > 0) return true;
  return false;
}

struct CountedRun : CollectedRun {
  // The invocation counts of the hit's key, report by report.
  std::vector<long long> invocations;
  size_t keys = 0;

  // The application ended as it should, with one hit of the key and every
  // message readable.
  ::testing::AssertionResult ranThrough() const {
    ::testing::AssertionResult ended = CollectedRun::ranThrough("app done 21");
    if (ended && keys != 1) return ::testing::AssertionFailure() << keys << " hits of the key";
    return ended;
  }
};

// The java arguments that run fixture `mainClass` with the agent against the
// collector, with a statistics report every second (the agent log kept:
// without rotation its files stay at VM death).
JvmArgs countedJava(const AgentInstallation& install, const TestCollector::Collector& collector, bool engine,
                    const std::string& mainClass) {
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=counted-app,env.id=env-c,deployment.name=1.0"
                              ",stats.interval=1,disable.boot.time=true,log.limit=-1,roz=" +
                              (engine ? "true" : "false");
  JvmArgs args(mainClass);
  args.agent(install.loader(), options).checkJni();
  return args;
}

// Runs fixtures.CountedCalls. go: the report that carried the hit's counts;
// counting (engine off only): the first report with invocation counts of
// the key.
CountedRun runCounted(bool engine) {
  AgentInstallation install;
  const std::string go = install.dir.path() + "/go";
  const std::string counting = install.dir.path() + "/counting";
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [go, counting](const TestCollector::RecordedRequest& request) {
    if (request.path != "/agent/sdc") return;
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    if (hasRefuseHits(report)) std::ofstream{go};
    if (hasRefuseInvocations(report)) std::ofstream{counting};
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);
  JvmArgs args = countedJava(install, collector, engine, "fixtures.CountedCalls");
  args.arg(go);
  if (!engine) args.arg(counting);
  CountedRun out;
  out.run = runJava(args, install.environment());
  collector.stop();
  out.agentLog = install.agentLog();
  out.undecodable = collector.undecodableCount();

  std::vector<Key::PRequestKeyV5> keys;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    if (isRefuseKey(hit.public_metadata().request_key())) keys.push_back(hit.public_metadata().request_key());
  }
  out.keys = keys.size();
  if (keys.size() != 1) return out;
  for (const auto& request : collector.requests("/agent/sdc")) {
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    for (const auto& entry : report.minimized_stats().minimized_request_stats()) {
      if (google::protobuf::util::MessageDifferencer::Equals(entry.request_key(), keys.front()))
        out.invocations.push_back(entry.invocation_count());
    }
  }
  return out;
}

long long total(const std::vector<long long>& counts) {
  long long sum = 0;
  for (long long n : counts) sum += n;
  return sum;
}

// The number printed after "probes " by the fixture; -1 when absent.
int probes(const std::string& out) {
  const size_t at = out.find("probes ");
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 7));
}

TEST(InvocationCountsEndToEnd, WithTheCaptureEngineTheFrameSlotsCountSevenCallsAfterTheHit) {
  CountedRun r = runCounted(true);
  SCOPED_TRACE(r.trace());
  ASSERT_TRUE(r.ranThrough());
  // Counted by the generated classes: nothing rewrote the method again.
  EXPECT_NE(r.agentLog.find("RT-Inst: instrumentation : assigned request invocation id: 1: for: "
                            "Lfixtures/CountedCalls;.refuse(IZ)I"),
            std::string::npos);
  EXPECT_EQ(r.agentLog.find("RUvo-NQ: RINV"), std::string::npos);
  // The throwing call ran before its method counted; each later one counts
  // once, whichever report took it.
  EXPECT_EQ(total(r.invocations), 7);
}

TEST(InvocationCountsEndToEnd, WithoutTheCaptureEngineTheRetransformedMethodCountsItsCalls) {
  CountedRun r = runCounted(false);
  SCOPED_TRACE(r.trace());
  ASSERT_TRUE(r.ranThrough());
  // The method's class went to the worker; the counting road of the
  // capture engine took no lock and wrote no class.
  EXPECT_NE(r.agentLog.find("RUvo-NQ: RINV#fixtures/CountedCalls"), std::string::npos);
  EXPECT_EQ(r.agentLog.find("RT-Inst: "), std::string::npos);
  EXPECT_EQ(r.agentLog.find("Generated: "), std::string::npos);
  // Calls made before the rewrite are not counted, so the probes that
  // waited for it add between 1 (the one the report saw) and all of them.
  const int probeCalls = probes(r.run.out);
  ASSERT_GE(probeCalls, 1);
  EXPECT_GE(total(r.invocations), 7 + 1);
  EXPECT_LE(total(r.invocations), 7 + probeCalls);
}

// Three rounds of fixtures.RepeatedFailures without the capture engine: one
// throw from a new site of fail each round (a new key), then calls of fail
// until the round's key carries invocation counts.
TEST(InvocationCountsEndToEnd, WithoutTheCaptureEngineTheFailingMethodsClassIsRewrittenOnceForAllItsKeys) {
  constexpr int kRounds = 3;
  AgentInstallation install;
  const std::string dir = install.dir.path();
  std::mutex lock;
  // Serialized key -> the invocation counts it carried, report by report.
  std::map<std::string, std::vector<long long>> counted;
  // Per report, the distinct counts of fail's keys in it.
  std::vector<std::set<long long>> perReport;
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [&](const TestCollector::RecordedRequest& request) {
    if (request.path != "/agent/sdc") return;
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    std::lock_guard<std::mutex> guard(lock);
    std::set<long long> counts;
    for (const auto& entry : report.minimized_stats().minimized_request_stats()) {
      if (entry.request_key().method_name() != "fail" || entry.invocation_count() <= 0) continue;
      counted[entry.request_key().SerializeAsString()].push_back(entry.invocation_count());
      counts.insert(entry.invocation_count());
    }
    if (!counts.empty()) perReport.push_back(counts);
    // Each round adds one key: n counted keys end round n - 1.
    for (size_t round = 0; round < counted.size(); ++round)
      std::ofstream{dir + "/counting" + std::to_string(round)};
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);
  JvmArgs args = countedJava(install, collector, false, "fixtures.RepeatedFailures");
  args.args({dir, std::to_string(kRounds)});
  const ChildResult run = runJava(args, install.environment(), std::chrono::seconds(120));
  collector.stop();
  const std::string agentLog = install.agentLog();
  SCOPED_TRACE(runTrace(run, agentLog));
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_TRUE(hasLine(run.out, "app done"));
  EXPECT_EQ(collector.undecodableCount(), 0u);

  // Every round's throw arrived as a hit of its own key.
  std::set<std::string> hitKeys;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    const Key::PRequestKeyV5& key = hit.public_metadata().request_key();
    if (key.method_name() == "fail") hitKeys.insert(key.SerializeAsString());
  }
  EXPECT_EQ(hitKeys.size(), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round)
    EXPECT_TRUE(hasLine(run.out, "round " + std::to_string(round) + " counted")) << round;

  // One rewrite of the class, for the first key; the later keys share the
  // method's counter: each report gives all of them the same count.
  EXPECT_EQ(countOf(agentLog, "RUvo-NQ: RINV#fixtures/RepeatedFailures"), 1u);
  EXPECT_EQ(countOf(agentLog, "Starting rexform of "), 1u);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(counted.size(), static_cast<size_t>(kRounds));
  for (const std::set<long long>& counts : perReport) EXPECT_EQ(counts.size(), 1u);
}

}  // namespace invocation_counts_test
