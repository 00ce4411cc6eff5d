// Custom metrics end to end, in real JVMs through the loader: an
// application declares a client, a Sum and an Adjustable Gauge metric and
// two contexts through the agent's Java side and writes values into the
// metrics' native arrays; the test collector's statistics reports carry the
// Sum once and the gauge in every report, and never the agent's own
// log-site client.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/Stats.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;

// Named: the integration sources are compiled as one unit.
namespace custom_metrics_test {

// The values of the client ("shop", "orders") in one report, as
// "metric@context" -> value; empty when the report has none of them.
std::map<std::string, double> ordersValues(const Stats::PAgentStats& report) {
  std::map<std::string, double> out;
  const Stats::PMetricStats& stats = report.metric_stats();
  for (const Metric::PMetrics& client : stats.clients()) {
    if (client.framework_id() != "shop" || client.client_id() != "orders") continue;
    for (const Metric::PMetric& m : client.metrics()) {
      const std::string name =
          stats.metadatas().metric_metadatas(m.metric_metadata_index()).name().plain_name() + "@" +
          stats.metadatas().context_metadatas(m.context_metadata_index()).name().plain_name();
      out[name] = m.type() == Metric::SUM ? m.sum_value() : m.adjustable_gauge_value();
    }
  }
  return out;
}

bool hasLogSiteClient(const Stats::PAgentStats& report) {
  for (const Metric::PMetrics& client : report.metric_stats().clients())
    if (client.framework_id() == "mirvane-internal") return true;
  return false;
}

TEST(CustomMetricsEndToEnd, TheSumArrivesOnceAndTheGaugeInEveryReport) {
  AgentInstallation install;
  const std::string go = install.dir.path() + "/go";
  // The application ends once three reports carried the gauge.
  std::atomic<int> gaugeReports{0};
  TestCollector::Collector::Options collectorOptions;
  collectorOptions.onRequest = [go, &gaugeReports](const TestCollector::RecordedRequest& request) {
    if (request.path != "/agent/sdc") return;
    if (ordersValues(request.bodyAs<Stats::PAgentStats>()).count("queue@eu") != 0 && ++gaugeReports == 3)
      std::ofstream{go};
  };
  TestCollector::Collector collector;
  collector.start(collectorOptions);

  // Without rotation the registered run's log file stays after VM death.
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=metrics-app,env.id=env-m,deployment.name=1.0"
                              ",stats.interval=1,disable.boot.time=true,log.limit=-1";
  ChildResult run =
      runJava(JvmArgs("fixtures.CustomMetrics").agent(install.loader(), options).checkJni().arg(go),
              install.environment());
  collector.stop();
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE(runTrace(run, install.agentLog()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "metrics true 0 1")) << "the client, two metrics, and the contexts' indexes";
  EXPECT_TRUE(hasLine(run.out, "log sites 2000"));
  EXPECT_TRUE(hasLine(run.out, "app done"));
  // -Xcheck:jni writes its warnings to standard output.
  EXPECT_EQ((run.out + run.err).find("WARNING"), std::string::npos) << "no warning of the JVM's";
  EXPECT_EQ(collector.undecodableCount(), 0u);
  const std::string agentLog = install.agentLog();
  EXPECT_NE(agentLog.find("Metric: using heap metrics: false"), std::string::npos);
  EXPECT_EQ(agentLog.find("Metric foreach:"), std::string::npos) << "every metric read";
  EXPECT_EQ(agentLog.find("Error in MetricJni"), std::string::npos);
  ASSERT_TRUE(std::ifstream(go).good()) << "fewer than three reports carried the gauge";

  // Each report's values of the client, in the order of sending.
  std::vector<std::map<std::string, double>> reports;
  bool metadataChecked = false;
  for (const auto& request : collector.requests("/agent/sdc")) {
    const Stats::PAgentStats report = request.bodyAs<Stats::PAgentStats>();
    EXPECT_FALSE(hasLogSiteClient(report)) << "the log-site client stays with the agent";
    reports.push_back(ordersValues(report));
    if (reports.back().count("revenue@eu") == 0 || metadataChecked) continue;
    metadataChecked = true;
    const Metric::PMetricsMetadatas& meta = report.metric_stats().metadatas();
    for (const Metric::PMetricMetadata& m : meta.metric_metadatas()) {
      SCOPED_TRACE(m.name().plain_name());
      if (m.name().plain_name() == "revenue") {
        EXPECT_EQ(m.display_name().plain_name(), "Revenue");
        EXPECT_EQ(m.unit(), Metric::MUNIT_CUSTOM);
        EXPECT_EQ(m.unit_suffix().plain_name(), "EUR");
        EXPECT_EQ(m.unit_plural_suffix().plain_name(), "EUR");
        EXPECT_EQ(std::vector<std::string>(m.brackets().begin(), m.brackets().end()),
                  (std::vector<std::string>{"currency", "region"}));
      } else {
        EXPECT_EQ(m.name().plain_name(), "queue");
        EXPECT_FALSE(m.has_display_name());
        EXPECT_EQ(m.unit(), Metric::MUNIT_TIMES);
      }
    }
  }
  EXPECT_TRUE(metadataChecked);

  // The Sum's values once in all; the gauge from its first report to the
  // last (the one sent at VM death), with the same value.
  int sums = 0;
  size_t first = reports.size();
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].count("revenue@eu") != 0) {
      ++sums;
      EXPECT_EQ(reports[i]["revenue@eu"], 12.5);
      EXPECT_EQ(reports[i]["revenue@us"], 2.0);
    }
    if (first == reports.size() && reports[i].count("queue@eu") != 0) first = i;
  }
  EXPECT_EQ(sums, 1);
  ASSERT_LT(first, reports.size());
  EXPECT_GE(reports.size() - first, 3u);
  for (size_t i = first; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].count("queue@eu"), 1u);
    EXPECT_EQ(reports[i]["queue@eu"], 7.0);
    EXPECT_EQ(reports[i].count("queue@us"), 0u) << "a context without data";
  }
}

}  // namespace custom_metrics_test
