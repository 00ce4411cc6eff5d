// JVM facts end to end, in real JVMs through the loader against the test
// collector: the JVM metrics report ("/agent/cdc") under ParallelGC and
// under the default G1, the memory statistics a poll reply asks for
// ("/agent/ams"), the diagnostics lines of the agent log, and the JVM
// snapshot a hit carries, with secrets from the environment and the command
// line hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/CyclopsProto.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Service.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace jvm_facts_test {

// run() puts the commas around this list, so it starts and ends without one.
const char kFactsIdentity[] = "token=t,application.name=facts-app,env.id=env-f,deployment.name=1.0";
const char kFactsFilters[] = "filter-type: user\npackages:\n  - fixtures\n";

// The metric numbers of one repeated field of a report.
std::set<int> numbers(const google::protobuf::RepeatedPtrField<CyclopsProto::PCyclopsData>& field) {
  // A set drops order and repeats: callers learn which types were reported, not how often or with
  // what value.
  std::set<int> out;
  for (const CyclopsProto::PCyclopsData& d : field) out.insert(static_cast<int>(d.type()));
  return out;
}

// Looks at direct children only; the first match wins. The result points into node, so it is valid
// only while the message that owns node lives unchanged.
const Util::PGenericObject* child(const Util::PGenericObject& node, const std::string& name) {
  for (const Util::PGenericObject& c : node.object_fields()) {
    if (c.object_name() == name) return &c;
  }
  return nullptr;
}

// The node at a path of names below node; null when one is missing.
const Util::PGenericObject* at(const Util::PGenericObject& node, const std::vector<std::string>& path) {
  // An empty path gives node itself.
  const Util::PGenericObject* current = &node;
  for (const std::string& name : path) {
    // Once a name is missing, current stays null for the rest of the path, so child() never gets a
    // null node.
    current = current != nullptr ? child(*current, name) : nullptr;
  }
  return current;
}

// A test first sets the collector's replies, then calls start(), then run(), and only then reads
// the results. run() needs both the collector's address and marker_, which start() provides.
class JvmFactsEndToEnd : public ::testing::Test {
 protected:
  // The collector creates the marker once every path of waitFor has a
  // request: the fixture ends when it sees the marker.
  void start(const std::vector<std::string>& waitFor) {
    // Set before the collector starts, because the request callback reads it.
    marker_ = install_.dir.path() + "/collector-has-it";
    TestCollector::Collector::Options options;
    // waitFor is captured by value: the callback runs long after start() has returned and the
    // caller's list is gone.
    options.onRequest = [this, waitFor](const TestCollector::RecordedRequest& request) {
      std::lock_guard<std::mutex> lock(seenLock_);
      seen_.insert(request.path);
      // Returns while a path is still missing. With "/agent/cdc" and "/agent/ams" awaited, a first
      // request to the former returns here, and the first one to the latter goes on to write the
      // marker.
      for (const std::string& path : waitFor) {
        if (seen_.count(path) == 0) return;
      }
      // The temporary stream closes at the end of the statement, so the text is written out at
      // once. Later requests write the file again.
      std::ofstream(marker_) << "ok";
    };
    collector_.start(options);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended the test early, so each test checks that the
    // collector could decode what it received.
    EXPECT_EQ(collector_.undecodableCount(), 0u);
    collector_.stop();
  }

  ChildResult run(const std::vector<std::string>& jvmOptions) {
    const std::string options =
        "collector.url=" + collector_.baseUrl() + "," + kFactsIdentity +
        ",disable.boot.time=true,log.limit=-1,system.metrics.interval=2,diag.interval=2";
    JvmArgs args("fixtures.JvmFacts");
    // A secret and a plain property, like the two environment variables below: the hit must hide
    // the one and keep the other.
    args.options({"-Dapp.token=tok-123", "-Dapp.mode=fast"})
        .options(jvmOptions)
        .agent(install_.loader(), options)
        .checkJni()
        .arg(marker_);
    std::map<std::string, std::string> environment = install_.environment();
    environment["DB_PASSWORD"] = "hunter2";
    environment["FACTS_PLAIN"] = "visible";
    ChildResult result = runJava(args, environment, std::chrono::seconds(120));
    std::string paths;
    for (const auto& request : collector_.requests()) paths += request.path + " ";
    // Put together after the JVM has ended, so that it holds the whole run. Tests pass it to
    // SCOPED_TRACE after run(), since that copies the text.
    trace_ = runTrace(result) + "\nrequests: " + paths + "\nagent log:\n" + install_.agentLog();
    return result;
  }

  // The hits of the fixture's exception.
  std::vector<HitV5::PHitV5> hits() {
    // Exception names arrive in the JVM's internal form, with slashes. The result may be empty, so
    // tests assert that it is not before they take front().
    std::vector<HitV5::PHitV5> out;
    for (const auto& request : collector_.requests("/agent/hv5")) {
      HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
      if (hit.public_metadata().hit_header().exception_header().exception_name() ==
          "java/lang/IllegalStateException")
        out.push_back(hit);
    }
    return out;
  }

  AgentInstallation install_{true, {{"filters.yaml", kFactsFilters}}};
  TestCollector::Collector collector_;
  std::string marker_;
  // What a failure shows: the run's output, the paths the collector saw and
  // the agent log.
  std::string trace_;
  // Guards seen_ in the request callback. Both are declared after collector_ and so destroyed
  // before it, which is why TearDown stops the collector first.
  std::mutex seenLock_;
  std::set<std::string> seen_;
};

TEST_F(JvmFactsEndToEnd, UnderParallelGcTheReportTheMemoryStatisticsTheDiagnosticsAndTheHitSnapshot) {
  Service::PAgentPollResponse poll;
  poll.set_should_dormant(false);
  // Without this request there would be no "/agent/ams" post, and the marker that start() ties to
  // it would not appear.
  poll.set_send_memory_stats(true);
  collector_.setPollReply(poll);
  start({"/agent/cdc", "/agent/ams"});
  // The "PS" pool and collector names checked below exist only under this collector.
  ChildResult result = run({"-XX:+UseParallelGC"});
  const std::string log = install_.agentLog();
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "JF caught refused order-7"));
  EXPECT_TRUE(hasLine(result.out, "JF done"));

  // The metrics report.
  const auto reports = collector_.requests("/agent/cdc");
  ASSERT_FALSE(reports.empty());
  const auto report = reports.front().bodyAs<CyclopsProto::PCyclopsJvmData>();
  EXPECT_GT(report.report_time(), 0);
  EXPECT_EQ(report.identifiers().agent_version(), "5.7.0");
  const std::set<int> gauges = numbers(report.gauges());
  // Non-heap and Metaspace have no maximum here: no MAX gauge.
  for (int n : {1, 3, 4, 19, 20, 27, 28, 200, 301, 302, 303}) EXPECT_EQ(gauges.count(n), 1u) << n;
  for (int n = 5; n <= 16; ++n) EXPECT_EQ(gauges.count(n), 1u) << "the PS pools: " << n;
  for (int n = 21; n <= 24; ++n) EXPECT_EQ(gauges.count(n), 0u) << "no pool is named Code Cache: " << n;
  for (int n = 33; n <= 36; ++n) EXPECT_EQ(gauges.count(n), 0u) << "no permanent generation: " << n;
  // Compares the whole set, so an additional type fails too; the loops over gauges and counts only
  // test the numbers they list.
  EXPECT_EQ(numbers(report.times()), (std::set<int>{100, 601, 603}));
  const std::set<int> counts = numbers(report.counts());
  for (int n : {300, 400, 401, 402, 500, 502, 503, 600, 602}) EXPECT_EQ(counts.count(n), 1u) << n;

  // The memory statistics: heap, non-heap and one entry per pool.
  const auto memory = collector_.requests("/agent/ams");
  ASSERT_FALSE(memory.empty());
  const auto stats = memory.front().bodyAs<Agent::PMemoryStats>();
  EXPECT_GT(stats.heap_used(), 0);
  EXPECT_GT(stats.heap_committed(), 0);
  EXPECT_GT(stats.non_heap_used(), 0);
  EXPECT_FALSE(stats.native_memory_message().empty());
  std::map<std::string, Agent::PMemoryPoolStatsType> pools;
  for (const Agent::PMemoryPoolStats& pool : stats.memory_pool_stats())
    pools[pool.memory_pool_name()] = pool.type();
  EXPECT_EQ(pools["PS Eden Space"], Agent::HEAP);
  EXPECT_EQ(pools["PS Survivor Space"], Agent::HEAP);
  EXPECT_EQ(pools["PS Old Gen"], Agent::HEAP);
  EXPECT_EQ(pools["Metaspace"], Agent::NON_HEAP);
  // Covers the pools not named above as well, whatever this JVM calls them.
  for (const auto& pool : pools) EXPECT_NE(pool.second, Agent::UNKNOWN) << pool.first;

  // The diagnostics lines, in their order.
  const size_t vmMem = log.find("DIAG: VM MEM: heap: U:");
  // Each search starts where the previous one matched, which proves the order and not just the
  // presence. A miss gives npos, and a search from npos misses too, so the first ASSERT to fail
  // names the first line missing.
  const size_t pool = log.find("DIAG: MP (n|i|u|c|max|t): ", vmMem);
  const size_t gc = log.find("DIAG: GC (n|c|t|pn): ", pool);
  const size_t classes = log.find("DIAG: CL: L: ", gc);
  ASSERT_NE(vmMem, std::string::npos) << log;
  ASSERT_NE(pool, std::string::npos);
  ASSERT_NE(gc, std::string::npos);
  ASSERT_NE(classes, std::string::npos);
  // Cut at the line's end, so that a pool name further down the log does not count.
  EXPECT_THAT(log.substr(pool, log.find('\n', pool) - pool), HasSubstr("PS Eden Space|"));
  EXPECT_THAT(log.substr(gc, log.find('\n', gc) - gc), HasSubstr("PS Scavenge|"));
  EXPECT_THAT(log, Not(HasSubstr("Error retrieving JVM-")));

  // The hit's JVM snapshot, after the hit's own redaction.
  const std::vector<HitV5::PHitV5> caught = hits();
  ASSERT_FALSE(caught.empty());
  // A reference into the first element of caught, as are the nodes found from it: caught must stay
  // unchanged while they are used.
  const Util::PGenericObject& root = caught.front().private_attachments().zazovizo_snapshot().data();
  EXPECT_EQ(root.object_name(), "zazovizoData");
  std::vector<std::string> families;
  for (const Util::PGenericObject& c : root.object_fields()) families.push_back(c.object_name());
  EXPECT_EQ(families,
            (std::vector<std::string>{"Memory", "Garbage Collection", "JVM Process", "Class Loading",
                                      "JIT Compilation", "Operating System", "Environment Variables",
                                      "System Properties", "Active Threads"}));
  const Util::PGenericObject* eden = at(root, {"Memory", "Heap", "PS Eden Space", "Used"});
  ASSERT_NE(eden, nullptr);
  EXPECT_EQ(eden->object_measurement_unit(), Util::BYTES);
  const Util::PGenericObject* scavengeTime =
      at(root, {"Garbage Collection", "PS Scavenge", "Collection Time"});
  ASSERT_NE(scavengeTime, nullptr);
  EXPECT_EQ(scavengeTime->object_measurement_unit(), Util::MICRO_SEC);
  // The JVM counts collection time in whole milliseconds, so the value in microseconds is a
  // multiple of 1000: 12 ms gives 12000, and 12 with this unit would fail. Zero passes.
  EXPECT_EQ(scavengeTime->long_value() % 1000, 0);
  const Util::PGenericObject* version = at(root, {"JVM Process", "Agent Version"});
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->string_value(), "5.7.0");
  const Util::PGenericObject* mainClass = at(root, {"JVM Process", "Main class"});
  ASSERT_NE(mainClass, nullptr);
  EXPECT_EQ(mainClass->string_value(), "fixtures/JvmFacts");
  // Every secret has a plain neighbour, so hiding everything fails just as hiding nothing does.
  // The properties are looked up in two places, since the snapshot lists them twice.
  const struct {
    std::vector<std::string> path;
    const char* value;
  } values[] = {
      {{"Environment Variables", "DB_PASSWORD"}, "[REDACTED]"},
      {{"Environment Variables", "FACTS_PLAIN"}, "visible"},
      {{"System Properties", "app.token"}, "[REDACTED]"},
      {{"System Properties", "app.mode"}, "fast"},
      {{"JVM Process", "JVM properties", "app.token"}, "[REDACTED]"},
      {{"JVM Process", "JVM properties", "app.mode"}, "fast"},
  };
  for (const auto& v : values) {
    const Util::PGenericObject* node = at(root, v.path);
    ASSERT_NE(node, nullptr) << v.path.back();
    EXPECT_EQ(node->string_value(), v.value) << v.path.back();
  }
  // Protobuf stores strings as their plain bytes, so this search covers all string fields of the
  // hit, not only those read above.
  const std::string all = caught.front().SerializeAsString();
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << "the secret is nowhere in the hit";
  EXPECT_EQ(all.find("tok-123"), std::string::npos);
  const Util::PGenericObject* threads = child(root, "Active Threads");
  ASSERT_NE(threads, nullptr);
  bool sleeperListed = false;
  for (const std::string& line : threads->string_arr()) {
    // The second condition wants the text before the first space to be digits only. In "23
    // [TIMED_WAITING] [7] facts-sleeper" the first non-digit and the first space are both at 2;
    // with "x23" in front they are at 0 and 3.
    sleeperListed = sleeperListed || (line.find(" [TIMED_WAITING] [7] facts-sleeper") != std::string::npos &&
                                      line.find_first_not_of("0123456789") == line.find(' '));
  }
  EXPECT_TRUE(sleeperListed);
}

TEST_F(JvmFactsEndToEnd, UnderG1OnlyTheHeapAndClassSpaceGaugesAndWithTheSnapshotOffNoTree) {
  // Starts from the default reply so that the snapshot switch is the only difference.
  Agent::PAgentRegistered registration = TestCollector::Collector::defaultRegistrationReply();
  registration.mutable_init_data()->mutable_agent_settings()->set_zazovizo_enabled(false);
  collector_.setRegistrationReply(registration);
  start({"/agent/cdc"});
  // No collector option: the JVM chooses G1 itself, which it does on machines it classes as
  // servers.
  ChildResult result = run({});
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "JF done"));

  const auto reports = collector_.requests("/agent/cdc");
  ASSERT_FALSE(reports.empty());
  const auto report = reports.front().bodyAs<CyclopsProto::PCyclopsJvmData>();
  std::set<int> memoryGauges;
  for (int n : numbers(report.gauges())) {
    // Numbers above 36, such as 200 or 301, are not judged in this test.
    if (n <= 36) memoryGauges.insert(n);
  }
  for (int n : memoryGauges) {
    // The ranges say what may appear and leave out 5 to 16, 21 to 24 and 33 to 36. The next loop
    // says what must appear: 2 is allowed, 1 is required.
    EXPECT_TRUE((n >= 1 && n <= 4) || (n >= 17 && n <= 20) || (n >= 25 && n <= 32)) << n;
  }
  for (int n : {1, 3, 4, 19, 27, 31}) EXPECT_EQ(memoryGauges.count(n), 1u) << n;
  EXPECT_EQ(numbers(report.times()), std::set<int>{100}) << "no G1 collector has a reported name";

  const std::vector<HitV5::PHitV5> caught = hits();
  ASSERT_FALSE(caught.empty());
  for (const HitV5::PHitV5& hit : caught) {
    // Protobuf getters return an empty default for an unset message, so this chain also works on a
    // hit with no snapshot at all.
    EXPECT_NE(hit.private_attachments().zazovizo_snapshot().data().object_name(), "zazovizoData");
    EXPECT_EQ(hit.private_attachments().zazovizo_snapshot().data().object_fields_size(), 0);
  }
}

}  // namespace jvm_facts_test
