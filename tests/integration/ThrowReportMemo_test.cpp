// Remembering exception reports per stack changes nothing that is sent:
// fixtures.ThrowShapes throws the same exceptions over and over on a few
// stacks (two callers of one site, several depths, two types in one method
// and two at one throw instruction, a rethrow, a throw inside library code
// below a user frame, a thread with no user frame), once with the memo and once without it
// (OSTREL_THROW_MEMO=off, every report walks its stack), through the capture engine and through the JVMTI
// exception event; the hits and the per-key counts the test collector receives are the same both ways.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Stats.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;

// Named: the integration sources are compiled as one unit.
namespace throw_report_memo_test {

const char kMemoIdentity[] = "token=test-token,application.name=memo-app,env.id=env-1,deployment.name=1.0";
const char kMemoFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
constexpr int kRounds = 60;

// What a run sent, in forms that compare across runs: each hit as its key,
// header and frames (no times, no thread ids), in a multiset; each key's
// throws and hits counted in the statistics reports.
struct Sent {
  std::multiset<std::string> hits;
  std::map<std::string, std::pair<long long, long long>> counts;
  // Throws whose report was remembered, as the verbose diagnostics tell.
  size_t remembered = 0;
};

// How often text occurs in the verbose diagnostics files of folder.
size_t diagnosticsCount(const std::string& folder, const std::string& text) {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("diag-logs-", 0) != 0) continue;
    std::ifstream in(entry.path());
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    n += countOf(all, text);
  }
  return n;
}

std::string keyText(const Key::PRequestKeyV5& key) {
  return key.ShortDebugString();
}

std::string hitText(const HitV5::PHitV5& hit) {
  const auto& meta = hit.public_metadata();
  std::ostringstream out;
  out << keyText(meta.request_key()) << " | " << meta.hit_header().exception_header().ShortDebugString();
  for (const auto& thread : meta.thread_list().threads()) {
    const auto& stack = thread.stack();
    out << " | location " << stack.location_frame_index() << " context " << stack.context_frame_index()
        << " catch " << stack.catch_frame_index() << " catch index " << stack.catch_inst_index();
    for (const auto& frame : stack.frames()) out << " / " << frame.ShortDebugString();
  }
  return out.str();
}

Sent sentBy(const TestCollector::Collector& collector) {
  Sent sent;
  for (const auto& request : collector.requests("/agent/hv5")) {
    sent.hits.insert(hitText(request.bodyAs<HitV5::PHitV5>()));
  }
  for (const auto& request : collector.requests("/agent/sdc")) {
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    for (const auto& entry : report.minimized_stats().minimized_request_stats()) {
      auto& row = sent.counts[keyText(entry.request_key())];
      row.first += entry.total_hit_count();
      row.second = std::max<long long>(row.second, entry.handled_hit_count());
    }
  }
  return sent;
}

class ThrowReportMemoRuns : public ::testing::Test {
 protected:
  // One run of the fixture under a fresh agent and collector.
  Sent run(bool memo, const std::string& extraOptions) {
    TestCollector::Collector collector;
    collector.start(TestCollector::Collector::Options());
    AgentInstallation install(true, {{"filters.yaml", kMemoFilters}});
    std::map<std::string, std::string> environment = install.environment();
    if (!memo) environment["OSTREL_THROW_MEMO"] = "off";
    ChildResult result =
        runJava(JvmArgs("fixtures.ThrowShapes")
                    .options({"-Dkavrin.quenta.etl=true", "-Dkavrin.quenta.no.double.agent=true",
                              "-Dkavrin.quenta.disable.boot.time=true"})
                    .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kMemoIdentity +
                                                 ",verbose.diag=true" + extraOptions)
                    .arg(std::to_string(kRounds)),
                environment, std::chrono::seconds(120));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Seven catches a round on the main thread, and one a round in the spinner.
    EXPECT_TRUE(hasLine(result.out, "TS done " + std::to_string(8 * kRounds))) << result.out;
    collector.stop();
    EXPECT_EQ(collector.undecodableCount(), 0u);
    Sent sent = sentBy(collector);
    sent.remembered = diagnosticsCount(install.logsDir(), ", remembered");
    return sent;
  }

  void compareBothWays(const std::string& extraOptions) {
    const Sent with = run(true, extraOptions);
    const Sent without = run(false, extraOptions);
    // The run did report: hits of several keys, and throws counted past the
    // hits (the throws that the memo answers).
    EXPECT_GE(with.hits.size(), 5u);
    EXPECT_GE(with.counts.size(), 4u);
    long long throws = 0;
    for (const auto& row : with.counts) throws += row.second.first;
    EXPECT_GE(throws, 5 * kRounds);
    // Most throws were answered from the memo, none without it.
    EXPECT_GE(with.remembered, static_cast<size_t>(4 * kRounds));
    EXPECT_EQ(without.remembered, 0u);
    EXPECT_EQ(with.hits, without.hits);
    EXPECT_EQ(with.counts, without.counts);
  }
};

TEST_F(ThrowReportMemoRuns, TheCaptureEngineSendsTheSameHitsAndCountsWithAndWithout) {
  compareBothWays("");
}

TEST_F(ThrowReportMemoRuns, TheJvmtiExceptionEventSendsTheSameHitsAndCountsWithAndWithout) {
  compareBothWays(",roz=false");
}

}  // namespace throw_report_memo_test
