// Request invocation counts end to end, in real JVMs through the loader: what
// the counters of the agent's Java side hold for a hit's method reaches the
// test collector's statistics reports as the key's invocation_count, in the
// key's entry beside its hit counts, or in an entry of its own when the key
// had no hits in that report.
//
// The agent's run-time instrumentation does not insert the increments into a
// counted method yet, so the application adds to the counter itself, as the
// inserted code would.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Stats.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;

// Named: the integration sources are compiled as one unit.
namespace invocation_counts_test {

bool isRefuseKey(const Key::PRequestKeyV5& key) {
  return key.method_name() == "refuse";
}

// Whether a statistics report has hit counts of the fixture's key.
bool hasRefuseHits(const Stats::PAgentStats& report) {
  for (const auto& entry : report.minimized_stats().minimized_request_stats())
    if (isRefuseKey(entry.request_key()) && entry.total_hit_count() > 0) return true;
  return false;
}

TEST(InvocationCountsEndToEnd, StandInCountersArriveBesideTheHitStatistics) {
  AgentInstallation install;
  const std::string go = install.dir.path() + "/go";
  // The application adds its last counts once a report carried the hit's
  // counts, so those arrive in a report of their own.
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [go](const TestCollector::RecordedRequest& request) {
    if (request.path == "/agent/sdc" && hasRefuseHits(request.bodyAs<Stats::PAgentStats>()))
      std::ofstream{go};
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);

  // A statistics report every second. With the capture engine on, the hit
  // counts of exception keys come from the Java side's per-hash-key counts,
  // which the stand-in does not keep; off, the method is counted through
  // its retransformation.
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=counted-app,env.id=env-c,deployment.name=1.0"
                              ",stats.interval=1,disable.boot.time=true,roz=false";
  ChildResult run =
      runJava({"-Xshare:off", "-XX:-UseTypeSpeculation", agentPathOption(install.loader(), options),
               "-Xcheck:jni", "-cp", fixtureClasses(), "fixtures.CountedCalls", go},
              install.environment());
  collector.stop();
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err + "\nagent log:\n" + install.agentLog());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "app done"));
  EXPECT_EQ(collector.undecodableCount(), 0u);

  // The one hit, and its key as the hit carries it.
  std::vector<Key::PRequestKeyV5> keys;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    if (isRefuseKey(hit.public_metadata().request_key())) keys.push_back(hit.public_metadata().request_key());
  }
  ASSERT_EQ(keys.size(), 1u);
  const Key::PRequestKeyV5& key = keys.front();
  ASSERT_TRUE(std::ifstream(go).good()) << "no report carried the hit's counts";

  // The key's entry in each report, in the order of sending.
  struct Seen {
    bool hits;
    long long invocations;
  };
  std::vector<Seen> seen;
  for (const auto& request : collector.requests("/agent/sdc")) {
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    int entries = 0;
    for (const auto& entry : report.minimized_stats().minimized_request_stats()) {
      if (!google::protobuf::util::MessageDifferencer::Equals(entry.request_key(), key)) continue;
      ++entries;
      seen.push_back({entry.total_hit_count() > 0, entry.invocation_count()});
    }
    EXPECT_LE(entries, 1) << "a key's counts join its hit counts in one entry";
  }

  // Every count arrives once: each report takes the counter and zeroes it.
  long long total = 0;
  for (const Seen& s : seen) total += s.invocations;
  EXPECT_EQ(total, 8);
  // The hit is counted in one report; the counts added after it arrive in
  // entries without hit counts, the 5 among them.
  size_t first = 0;
  while (first < seen.size() && !seen[first].hits) ++first;
  ASSERT_LT(first, seen.size());
  EXPECT_TRUE(seen[first].invocations == 0 || seen[first].invocations == 3) << seen[first].invocations;
  bool ownEntry = false;
  for (size_t i = first + 1; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].hits);
    if (seen[i].invocations >= 5) ownEntry = true;
  }
  EXPECT_TRUE(ownEntry);
}

}  // namespace invocation_counts_test
