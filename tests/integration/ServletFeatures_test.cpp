// The servlet and logging-context features end to end, in real JVMs through
// the loader under -Xverify:all, with the capture engine (hooks inserted at
// the classes' first load) and without it (hooked classes retransformed by
// the worker), on Debian's containers and logging frameworks
// (tests/fixtures/servlets):
//  - error responses: sendError of Jetty 9's, Tomcat 9's and Tomcat 10's
//    response classes gives one hit of the error-response kind per status
//    of 400 and above, with its status and message;
//  - the web-application name: javax's HttpServlet.service keeps the
//    context path in the serving thread's "amn$" while it runs (Jetty 9,
//    Tomcat 9; Tomcat 10's jakarta servlets are not hooked);
//  - the logging context marker: log4j 1.2's and logback's MDC mark their
//    thread-local on the first put, and a hit names a marked thread-local
//    after its framework.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "HitSnapshot.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;

namespace servlet_features_test {

const char kServletFilters[] = "filter-type: user\npackages:\n  - fixtures\n";

#define OSTREL_NEEDS_SERVLET_JARS()                                                                     \
  do {                                                                                                  \
    if (std::string(OSTREL_SERVLET_MISSING).size() > 0)                                                 \
      GTEST_SKIP()                                                                                      \
          << "Debian's container and logging jars are missing (scripts/setup):" OSTREL_SERVLET_MISSING; \
  } while (0)

struct ServletRun : CollectedRun {
  std::vector<HitV5::PHitV5> dozedHits;
  std::vector<HitV5::PHitV5> exceptionHits;

  // The error-response hits by status.
  std::map<int, std::vector<HitV5::PHitV5>> byStatus() const {
    std::map<int, std::vector<HitV5::PHitV5>> out;
    for (const HitV5::PHitV5& hit : dozedHits)
      out[hit.public_metadata().hit_header().dozed_header().dozed_status()].push_back(hit);
    return out;
  }
};

struct RunOptions {
  bool engine = true;
  std::vector<std::string> jvmOptions;
  bool dozedEnabled = true;
};

// One fixture under the agent against the collector; the wait argument
// leaves the worker its time (it rewrites classes every fifth second) to
// rewrite the hooked classes without the capture engine, and on both roads
// the servlet's class for its invocation counts after the warm-up's hit.
ServletRun runFixture(const std::string& mainClass, const std::string& classpath, const RunOptions& o) {
  AgentInstallation install(true, {{"filters.yaml", kServletFilters}});
  TestCollector::Collector collector;
  Agent::PAgentRegistered registration = TestCollector::Collector::defaultRegistrationReply();
  registration.mutable_init_data()->mutable_agent_settings()->set_dozed_enabled(o.dozedEnabled);
  collector.setRegistrationReply(registration);
  collector.start(TestCollector::Collector::Options());
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=servlet-app,env.id=env-s,deployment.name=1.0"
                              ",disable.boot.time=true,log.limit=-1,roz=" +
                              (o.engine ? "true" : "false");
  ServletRun out;
  out.run = runJava(JvmArgs(mainClass)
                        .verifyAll()
                        .options(o.jvmOptions)
                        .agent(install.loader(), options)
                        .classpath(std::string(OSTREL_SERVLET_CLASSES) + ":" + classpath)
                        .arg("9000"),
                    install.environment(), std::chrono::seconds(150));
  collector.stop();
  out.agentLog = install.agentLog();
  out.undecodable = collector.undecodableCount();
  for (const auto& request : collector.requests("/agent/hv5")) {
    HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    if (hit.event_type() == Key::ET_DOZED) out.dozedHits.push_back(hit);
    if (hit.event_type() == Key::ET_EXCEPTION) out.exceptionHits.push_back(hit);
  }
  return out;
}

const char* roadOf(bool engine) {
  return engine ? "capture engine on" : "capture engine off";
}

// sendError(404, "gone") and sendError(500) give one hit each, of request
// type DOZED with the status as the event's description; sendError(399)
// none.
void expectErrorHits(const ServletRun& r) {
  EXPECT_TRUE(hasLine(r.run.out, "status /e404 404"));
  EXPECT_TRUE(hasLine(r.run.out, "status /e500 500"));
  std::map<int, std::vector<HitV5::PHitV5>> hits = r.byStatus();
  EXPECT_EQ(r.dozedHits.size(), 2u);
  ASSERT_EQ(hits[404].size(), 1u);
  ASSERT_EQ(hits[500].size(), 1u);
  EXPECT_EQ(hits.count(399), 0u);
  for (int status : {404, 500}) {
    const Key::PRequestKeyV5& key = hits[status][0].public_metadata().request_key();
    EXPECT_EQ(key.event_type(), Key::DOZED) << status;
    EXPECT_EQ(key.event_desc_hash(), status);
  }
  EXPECT_EQ(hits[404][0].public_metadata().hit_header().dozed_header().dozed_message(), "gone");
  EXPECT_EQ(hits[500][0].public_metadata().hit_header().dozed_header().dozed_message(), "");
}

// The servlet saw its context path during service; the filter in front of
// it saw null after service returned and after it threw, and the exception
// it caught was the servlet's own.
void expectWebAppName(const ServletRun& r, const std::string& contextPath) {
  const std::string name = "[" + contextPath + "]";
  EXPECT_TRUE(hasLine(r.run.out, "during " + name));
  EXPECT_TRUE(hasLine(r.run.out, "returned /name null"));
  EXPECT_TRUE(hasLine(r.run.out, "after a caught exception " + name)) << "a caught exception keeps the name";
  EXPECT_TRUE(hasLine(r.run.out, "returned /caught null"));
  EXPECT_TRUE(hasLine(r.run.out, "status /throw 299"));
  EXPECT_TRUE(hasLine(r.run.out, "thrown /throw same=true null"));
  EXPECT_EQ(countOf(r.agentLog, "RUD instrumentation error"), 0u);
  // The exception leaving service passes the hook's rethrow: that second
  // event is located in the hook's code, not in instructions service never
  // had.
  EXPECT_EQ(countOf(r.agentLog, "Invalid II (unknown reason). javax/servlet/http/HttpServlet.service"), 0u);
}

// The containers log the exception that left the servlet through
// java.util.logging; with no user frame on that stack the event's key is
// made from the stack, whose top frames are the log-event entry's own (XMH
// under Logger.log): they are the agent's code, never located and never
// looked for in class bytes kept at load (the agent's classes have none).
void expectNoAgentClassLocated(const ServletRun& r) {
  EXPECT_EQ(countOf(r.agentLog, "Failed reading class named: com/dunmere/lorvik/agent/"), 0u);
  EXPECT_EQ(countOf(r.agentLog, "Invalid II (unknown reason). com/dunmere/lorvik/agent/"), 0u);
}

TEST(ServletFeaturesEndToEnd, Jetty9ReportsErrorResponsesAndKeepsTheWebAppNameOnBothRoads) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    ServletRun r = runFixture("fixtures.JettyApp", OSTREL_JETTY9_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("servlets done"));
    expectErrorHits(r);
    expectWebAppName(r, "/shop");
    expectNoAgentClassLocated(r);
  }
}

TEST(ServletFeaturesEndToEnd, Tomcat9ReportsErrorResponsesAndKeepsTheRootAppsEmptyNameOnBothRoads) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    o.jvmOptions = {"-Djava.awt.headless=true"};
    ServletRun r = runFixture("fixtures.Tomcat9App", OSTREL_TOMCAT9_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("servlets done"));
    expectErrorHits(r);
    expectWebAppName(r, "");
    expectNoAgentClassLocated(r);
  }
}

TEST(ServletFeaturesEndToEnd, Tomcat10ReportsErrorResponsesAndItsJakartaServletsKeepNoName) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    ServletRun r = runFixture("fixtures.Tomcat10App", OSTREL_TOMCAT10_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("servlets done"));
    expectErrorHits(r);
    EXPECT_TRUE(hasLine(r.run.out, "during null"));
  }
}

TEST(ServletFeaturesEndToEnd, WithErrorResponsesSwitchedOffByTheCollectorNoHitIsRecorded) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    o.dozedEnabled = false;
    ServletRun r = runFixture("fixtures.JettyApp", OSTREL_JETTY9_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("servlets done"));
    EXPECT_TRUE(hasLine(r.run.out, "status /e404 404"));
    EXPECT_EQ(r.dozedHits.size(), 0u);
    // The other features go on.
    EXPECT_TRUE(hasLine(r.run.out, "during [/shop]"));
  }
}

TEST(ServletFeaturesEndToEnd, TheWebAppNameKillSwitchLeavesServiceUnchanged) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    o.jvmOptions = {"-Dkavrin.quenta.no.webapp.name=x"};
    ServletRun r = runFixture("fixtures.JettyApp", OSTREL_JETTY9_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("servlets done"));
    EXPECT_TRUE(hasLine(r.run.out, "during null"));
    EXPECT_TRUE(hasLine(r.run.out, "after a caught exception null"));
    // Error responses go on.
    EXPECT_EQ(r.dozedHits.size(), 2u);
  }
}

TEST(ServletFeaturesEndToEnd, Log4jAndLogbackMarkTheirMdcThreadLocalAtTheFirstPutOnBothRoads) {
  OSTREL_NEEDS_SERVLET_JARS();
  for (bool engine : {true, false}) {
    SCOPED_TRACE(roadOf(engine));
    RunOptions o;
    o.engine = engine;
    ServletRun r = runFixture("fixtures.ContextMarks", OSTREL_MDC_CLASSPATH, o);
    SCOPED_TRACE(r.trace());
    ASSERT_TRUE(r.ranThrough("marks done"));
    const std::vector<std::string> expected = {
        "log4j before 0",  "logback before 0", "log4j first 2", "log4j later 2",
        "logback first 1", "logback later 1",  "log4j kept 1",  "logback kept 2",
    };
    for (const std::string& line : expected) EXPECT_TRUE(hasLine(r.run.out, line)) << line;
    EXPECT_EQ(countOf(r.agentLog, "RUD instrumentation error"), 0u);
    // The caught exception's hit names each marked thread-local after its
    // framework (the capture engine records the locals).
    if (!engine) continue;
    ASSERT_TRUE(hasLine(r.run.out, "caught with true true"));
    std::map<std::string, std::string> labels;
    for (const HitV5::PHitV5& hit : r.exceptionHits) {
      const HitSnapshot snapshot(hit);
      for (const auto& local : snapshot.localsOf(hit, "withContexts")) {
        if (local.second.isNull()) continue;
        labels[local.first] = snapshot.text(local.second->getObject("intrinsic"));
      }
    }
    EXPECT_EQ(labels["log4jContext"], "Log4j MDC");
    EXPECT_EQ(labels["logbackContext"], "Logback MDC");
  }
}

}  // namespace servlet_features_test
