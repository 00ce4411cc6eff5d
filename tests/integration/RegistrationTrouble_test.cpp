// The agent against a collector that does not take its registration at
// once, through the loader: a collector failing on its side (5xx) registers
// nothing, and the hits taken meanwhile wait for the registration, which
// brings the collector's redaction; a web page in place of the reply is told
// once and tried again; a short program that ends before its
// registration did sends its hits once the registration comes within the
// exit's grace time, and otherwise says on the console how many were not
// delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"
#include "HitSnapshot.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "MessageFileWatch.h"
#include "RunTrace.h"
#include "WaitUntil.h"
#include "platform/TestFiles.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace registration_trouble_test {

// The collector's paths of the registration and of hits.
const char kRegistration[] = "/agent/ra";
const char kHits[] = "/agent/hv5";
// Exceptions count from the start (no boot time).
const char kIdentity[] =
    "token=t,application.name=registration-app,env.id=env-r,deployment.name=1.0,disable.boot.time=true";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
// A secret in a system property, beside those of fixtures.DefaultSecrets.
const char kTokenProperty[] = "-Dpayment.api.token=tok-93f1c2e7";
const std::vector<std::string> kSecrets = {"4111 1111 1111 1111", "jane.doe", "example.com", "hunter2",
                                           "tok-93f1c2e7"};

// Waits until the agent log holds `text` at least `count` times; false when
// it did not within `limit`.
bool waitForLogCount(const AgentInstallation& install, const std::string& text, size_t count,
                     std::chrono::seconds limit) {
  return waitUntil([&] { return countOf(install.agentLog(), text) >= count; }, limit);
}

bool waitForLogText(const AgentInstallation& install, const std::string& text, std::chrono::seconds limit) {
  return waitForLogCount(install, text, 1, limit);
}

// The exception texts of the hits the collector received, with how often
// each came.
std::map<std::string, int> hitTexts(const TestCollector::Collector& collector) {
  std::map<std::string, int> texts;
  for (const auto& request : collector.requests(kHits)) {
    const auto hit = request.bodyAs<HitV5::PHitV5>();
    ++texts[hit.public_metadata().hit_header().exception_header().exception_detail_message()];
  }
  return texts;
}

// The seconds since the epoch of an agent log line's time
// ("[2026-12-17 14:34:33.0783 UTC - TID-..."); -1 when it has none.
double lineTime(const std::string& line) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d UTC", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    return -1;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(::timegm(&parts)) + millis / 1000.0;
}

// The seconds from the agent log's line that begins a VM death waiting for
// the registration to its last line (from the lines' own times); -1 when
// either is missing.
double vmDeathSeconds(const std::string& log) {
  double start = -1;
  double end = -1;
  for (const std::string& line : splitLines(log)) {
    if (start < 0 && line.find("VM Death: waiting for the registration") != std::string::npos)
      start = lineTime(line);
    if (line.find("VM Death finished") != std::string::npos) end = lineTime(line);
  }
  return start < 0 || end < 0 ? -1 : end - start;
}

// A collector the agent cannot reach or that refuses it, one JVM each:
// while the program runs, the cause is one console line, however often the
// agent meets it, naming the collector's address and what to check (a
// silent agent shows it on standard error, as a warning); the agent log
// carries libcurl's own words; the exit line about the hits it held names
// the last cause.
struct CollectorAddressCase {
  const char* what;
  std::string url;      // collector.url
  std::string options;  // more agent options
  std::string told;     // the console line's beginning
  std::string tail;     // and its end
  std::string seen;     // an agent log text, waited for
  size_t seenTimes;     // so many times
  std::string summary;  // the exit line's last trouble
};

class RegistrationTrouble : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    if (scripted.joinable()) scripted.join();
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.setDelay(kRegistration, 0ms);
    collector.stop();
  }

  // Once the agent log holds `text` (two minutes at most), runs `then`, on
  // a thread of its own while the JVM runs; `seen` tells whether the text
  // came.
  void whenLogged(const AgentInstallation& install, const std::string& text, std::function<void()> then) {
    scripted = std::thread([this, &install, text, then] {
      seen = waitForLogText(install, text, 120s);
      then();
    });
  }

  // Runs fixtures.Outage with `throws` throws at once; the agent's log
  // stays after the run.
  ChildResult runOutage(const AgentInstallation& install, int throws, const std::string& options) {
    return runJava(JvmArgs("fixtures.Outage")
                       .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                                    ",log.limit=-1," + options)
                       .checkJni()
                       .args({"-", "0", std::to_string(throws)}),
                   install.environment(), 240s);
  }

  // Runs fixtures.Outage (3 hits) against `c.url` until the agent log
  // shows `c.seen` `c.seenTimes` times, and checks what was told; the agent
  // log.
  std::string checkToldOnce(const CollectorAddressCase& c);

  TestCollector::Collector collector;
  std::thread scripted;
  std::atomic<bool> seen{false};
};

// A collector answering 503 without a body to everything: the agent is not
// registered, keeps trying, and holds the hit it took. Once the collector
// answers again the agent registers, gets the collector's redaction and
// sends the hit with it: a card number and an e-mail address masked by the
// collector's patterns, a password hidden by its local's name, a token in
// a system property hidden by its name. No request the collector recorded,
// during the trouble or after it, holds any of them.
TEST_F(RegistrationTrouble, SecretsStayHiddenThroughARegistrationThatFirstFails) {
  AgentInstallation install;
  collector.answerEveryRequestWith(503);
  whenLogged(install, "HitV5Sender - holding ", [this] { collector.answerEveryRequestWith(0); });
  ChildResult run =
      runJava(JvmArgs("fixtures.DefaultSecrets")
                  .option(kTokenProperty)
                  .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                               ",stats.interval=1,log.limit=-1")
                  .checkJni()
                  .args({install.logsDir(), "Registering_agent", "sendClientMessage_called_for_hitV5"}),
              install.environment(), 240s);
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(seen.load()) << "the hit was never held";
  EXPECT_TRUE(hasLine(run.out, "second text seen"));
  EXPECT_GE(countOf(log, "Agent registration was not accepted: the collector answered HTTP 503"), 1u);
  EXPECT_EQ(countOf(log, "Agent registered successfully"), 1u);
  EXPECT_THAT(run.err + run.out, Not(HasSubstr("not delivered")));

  // Nowhere in anything recorded: bodies, headers, the hits' string pools.
  // A hit's class bytes are left out: the program's own class holds the
  // texts as constants.
  size_t hits = 0;
  for (const auto& request : collector.requests()) {
    SCOPED_TRACE(request.path);
    std::string body = request.body;
    HitV5::PHitV5 hit;
    if (request.path == kHits) {
      hit = request.bodyAs<HitV5::PHitV5>();
      hit.clear_stack_classes();
      body = hit.SerializeAsString();
    }
    for (const std::string& secret : kSecrets) {
      EXPECT_THAT(body, Not(HasSubstr(secret)));
      for (const auto& header : request.headers) EXPECT_THAT(header.second, Not(HasSubstr(secret)));
    }
    if (request.path != kHits) continue;
    ++hits;
    const HitSnapshot snapshot(hit);
    for (size_t i = 0; i < snapshot.strings(); ++i)
      for (const std::string& secret : kSecrets) EXPECT_THAT(snapshot.stringAt(i), Not(HasSubstr(secret)));
  }
  ASSERT_EQ(hits, 1u);

  // Masked, not missing: the hit carries the locals with the marks.
  const HitV5::PHitV5 hit = collector.requests(kHits)[0].bodyAs<HitV5::PHitV5>();
  const HitSnapshot snapshot(hit);
  std::set<std::string> texts;
  for (size_t i = 0; i < snapshot.strings(); ++i) texts.insert(snapshot.stringAt(i));
  EXPECT_THAT(texts, ::testing::IsSupersetOf({"********", "receipt to ********", "plain text"}));
}

// A web server or a proxy where the collector should be answers the
// registration with 200 and an HTML page: no registration, and the one
// console line a collector failing with 5xx gets, however often the agent
// tries again; once the collector answers, the agent registers.
TEST_F(RegistrationTrouble, AWebPageForARegistrationReplyIsToldOnceAndTriedAgain) {
  AgentInstallation install;
  collector.answerWithPage(kRegistration, "<!DOCTYPE html>\n<html><body><h1>Welcome</h1></body></html>\n");
  const std::string refused =
      "Agent registration was not accepted: the collector's answer (HTTP 200) is not a registration reply";
  scripted = std::thread([this, &install, refused] {
    seen = waitForLogCount(install, refused, 3, 120s);
    collector.answerWithPage(kRegistration, "");
  });
  ChildResult run = runJava(JvmArgs("fixtures.WaitingApp")
                                .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," +
                                                             kIdentity + ",log.limit=-1,shutdown.gracetime=0")
                                .checkJni()
                                .args({"0", install.logsDir(), "Agent_is_registered"}),
                            install.environment(), 240s);
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "app running\napp done\n");
  EXPECT_TRUE(seen.load()) << "the page was not refused three times";
  EXPECT_GE(countOf(log, refused), 3u);
  EXPECT_EQ(countOf(log, "Agent registered successfully"), 1u);
  // Silent (the default): the warning on standard error, once.
  EXPECT_EQ(
      countOf(run.err,
              "[ Varneth Agent ] The collector answers the registration with HTTP status 200 and a body that "
              "is no registration reply, as a web server or a proxy in its place would: the agent is not "
              "registered for now. The agent keeps trying.\n"),
      1u);
  EXPECT_EQ(countOf(run.err, "Varneth Agent"), 1u) << "no other line, nor a failure";
}

std::string RegistrationTrouble::checkToldOnce(const CollectorAddressCase& c) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  scripted = std::thread([this, &install, &c] {
    // The hits taken, and the trouble met as often as asked.
    seen = waitForLogText(install, "HitV5Sender - holding 3 hits", 120s) &&
           waitForLogCount(install, c.seen, c.seenTimes, 120s);
    std::ofstream(install.dir.path() + "/done");
  });
  ChildResult run = runJava(
      JvmArgs("fixtures.Outage")
          .agent(install.loader(), "collector.url=" + c.url + "," + kIdentity +
                                       ",log.limit=-1,shutdown.gracetime=1,stats.interval=1" + c.options)
          .checkJni()
          .args({install.dir.path(), "100", "3"}),
      install.environment(), 240s);
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_TRUE(seen.load()) << "the agent did not meet the trouble as often as waited for";
  const bool silent = c.options.find("silent=false") == std::string::npos;
  const std::string& console = silent ? run.err : run.out;
  const std::string prefix = silent ? "[ Varneth Agent ] " : "Varneth Agent] ";
  EXPECT_EQ(countOf(run.out + run.err, c.told), 1u);
  const std::string::size_type at = console.find(prefix + c.told);
  EXPECT_NE(at, std::string::npos) << "told on the console, as a warning";
  if (at == std::string::npos) return log;
  const std::string line = console.substr(at, console.find('\n', at) - at);
  EXPECT_EQ(line.compare(line.size() - c.tail.size(), c.tail.size(), c.tail), 0) << line;
  EXPECT_THAT(log, HasSubstr(line.substr(prefix.size())));
  EXPECT_THAT(run.err,
              HasSubstr("3 hits were not delivered: the JVM exited before the collector accepted the "
                        "agent's registration (last trouble: " +
                        c.summary + "). The exit waited "));
  if (silent) EXPECT_EQ(countOf(run.err, prefix), 2u) << "the cause and the exit line, nothing else";
  return log;
}

// Failures of the connection: nothing listens at the port, the host does not
// resolve, TLS spoken to a plain-HTTP collector.
TEST_F(RegistrationTrouble, AnUnreachableCollectorIsToldOnceByItsCause) {
  std::string closedPort;
  {
    TestCollector::Collector closed;
    closed.start(TestCollector::Collector::Options());
    closedPort = std::to_string(closed.port());
  }
  const std::string port = std::to_string(collector.port());
  const std::string keeps = " The agent keeps trying.";
  const std::vector<CollectorAddressCase> cases = {
      {"nothing listening", "http://127.0.0.1:" + closedPort, "",
       "Nothing listens at http://127.0.0.1:" + closedPort +
           ": the connection was refused (libcurl: Failed to "
           "connect to 127.0.0.1 port " +
           closedPort + " after ",
       "). Check that the collector runs and that collector.url names its host and port." + keeps,
       "Failed to ping collector: 7 (Failed to connect to 127.0.0.1 port " + closedPort, 2,
       "nothing listens at http://127.0.0.1:" + closedPort},
      {"no such host", "http://nosuch.invalid:" + port, "",
       "The host of the collector at http://nosuch.invalid:" + port +
           " does not resolve (libcurl: Could not resolve host: nosuch.invalid): check the host name in "
           "collector.url.",
       keeps, "Failed to ping collector: 6 (Could not resolve host: nosuch.invalid)", 2,
       "the host of the collector at http://nosuch.invalid:" + port + " does not resolve"},
      {"TLS to a plain-HTTP collector", "https://127.0.0.1:" + port, "",
       "The collector at https://127.0.0.1:" + port + " speaks plain HTTP, not TLS (libcurl: ",
       "wrong version number): use http:// in collector.url." + keeps, "Failed to ping collector: 35 (", 2,
       "the collector at https://127.0.0.1:" + port + " speaks plain HTTP, not TLS"},
  };
  for (const CollectorAddressCase& c : cases) {
    SCOPED_TRACE(c.what);
    checkToldOnce(c);
  }
  EXPECT_TRUE(collector.requests().empty());
}

// Refusals of the registration: the token (here with user lines on, on
// standard output), the collector URL's path. A refused registration is
// tried again after 2, 4, 8 ... seconds, not every second.
TEST_F(RegistrationTrouble, ARefusedRegistrationIsToldOnceAndTriedLessAndLessOften) {
  const std::string base = collector.baseUrl();
  const std::string slower = " The agent tries again after longer and longer waits, up to 2 minutes.";
  const std::string check =
      ": it does not take the agent's token or account. Check the token option (or org.id, "
      "account.id and project.id).";
  const std::vector<CollectorAddressCase> cases = {
      {"403", base, "",
       "The collector at " + base + " refuses the agent's registration with HTTP 403" + check, slower,
       " in a row; the next attempt within ", 3,
       "the collector at " + base + " refused the agent's token or account with HTTP 403"},
      {"401, user lines on", base, ",silent=false",
       "The collector at " + base + " refuses the agent's registration with HTTP 401" + check, slower,
       "Agent registration was not accepted: the collector answered HTTP 401", 2,
       "the collector at " + base + " refused the agent's token or account with HTTP 401"},
      {"404", base + "/colector", "",
       "The collector at " + base +
           " answers HTTP 404 (not found) to the path /colector/agent/ra: check the path "
           "in collector.url, which the agent's own paths (/agent/...) follow.",
       slower, "Agent registration was not accepted: the collector answered HTTP 404", 2,
       "the collector at " + base + " answered HTTP 404 to the path /colector/agent/ra"},
  };
  for (const CollectorAddressCase& c : cases) {
    SCOPED_TRACE(c.what);
    collector.clearRequests();
    const int status = std::string(c.what) == "404" ? 0 : std::stoi(c.what);
    collector.setStatus(kRegistration, status);
    const std::string log = checkToldOnce(c);
    if (status != 403) continue;
    // Each refusal delays the next attempt twice as long as the one before:
    // the collector saw one registration per refusal (and perhaps one more,
    // under way at the exit), not one a second.
    for (const char* delay :
         {"1 time in a row; the next attempt within 2 s", "2 times in a row; the next attempt within 4 s",
          "3 times in a row; the next attempt within 8 s"}) {
      EXPECT_EQ(countOf(log, std::string("AgentCom: the collector refused the registration ") + delay), 1u)
          << delay;
    }
    const size_t refusals = countOf(log, "AgentCom: the collector refused the registration ");
    EXPECT_GE(collector.requests(kRegistration).size(), refusals);
    EXPECT_LE(collector.requests(kRegistration).size(), refusals + 1);
  }
  collector.setStatus(kRegistration, 0);
}

// A collector whose registration reply announces 1 MB and sends a byte
// every 0.3 s: the transfer ends once it moved less than 1 KiB a second for
// 30 s, said once on the console and each time in the agent log with the
// path and the bound, and the registration is tried again. Once the reply
// comes whole, the agent registers and the hits it held arrive.
TEST_F(RegistrationTrouble, ARegistrationReplyThatTricklesInIsEndedAndTriedAgain) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  collector.trickleReplies(kRegistration, 1 << 20, 300ms);
  const std::string stalled = "The transfer of /agent/ra to the collector at " + collector.baseUrl() +
                              " moved less than 1024 bytes a second for 30 s and was ended";
  whenLogged(install, "CURLServiceProvider: " + stalled, [&] {
    collector.trickleReplies(kRegistration, 0, 0ms);
    collector.waitFor(kHits, 5, 120s);
    std::ofstream(install.dir.path() + "/done");
  });
  ChildResult run = runJava(JvmArgs("fixtures.Outage")
                                .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," +
                                                             kIdentity + ",stats.interval=1,log.limit=-1")
                                .checkJni()
                                .args({install.dir.path(), "100", "5"}),
                            install.environment(), 240s);
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_TRUE(seen.load()) << "the trickling registration was never ended";
  EXPECT_THAT(log,
              HasSubstr("Failed to send agent registration message: 28 (Operation too slow. Less than 1024 "
                        "bytes/sec transferred the last 30 seconds)"));
  EXPECT_EQ(countOf(run.err, "[ Varneth Agent ] " + stalled), 1u) << run.err;
  EXPECT_EQ(countOf(log, "Agent registered successfully"), 1u);
  const std::map<std::string, int> expected = {{"outage hit 0", 1},
                                               {"outage hit 1", 1},
                                               {"outage hit 2", 1},
                                               {"outage hit 3", 1},
                                               {"outage hit 4", 1}};
  EXPECT_EQ(hitTexts(collector), expected);
  EXPECT_THAT(run.err + run.out, Not(HasSubstr("not delivered")));
}

// A short program whose registration is still under way when it ends: the
// exit waits for it, within the grace time, and then sends the hits.
TEST_F(RegistrationTrouble, AShortProgramsHitsWaitForItsRegistrationAtTheExit) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  collector.setDelay(kRegistration, 10min);
  whenLogged(install, "VM Death: waiting for the registration to send",
             [this] { collector.setDelay(kRegistration, 0ms); });
  ChildResult run = runOutage(install, 5, "shutdown.gracetime=120");
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_TRUE(seen.load()) << "the exit did not wait for the registration";
  const std::map<std::string, int> expected = {{"outage hit 0", 1},
                                               {"outage hit 1", 1},
                                               {"outage hit 2", 1},
                                               {"outage hit 3", 1},
                                               {"outage hit 4", 1}};
  EXPECT_EQ(hitTexts(collector), expected);
  EXPECT_THAT(run.err + run.out, Not(HasSubstr("not delivered")));
}

// When the registration does not come within the grace time, the hits are
// not sent, and the console says how many, and what the exit waited: the
// grace time, then the registration's transfer, which the collector holds,
// is cancelled. The exit ends within the grace time and a cancel, and the
// agent's threads have all ended by then (before, the held transfer kept
// the sender, and VM death waited two more seconds for it in vain).
TEST_F(RegistrationTrouble, HitsTheExitCouldNotSendAreCountedOnTheConsole) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  collector.setDelay(kRegistration, 10min);
  ChildResult run = runOutage(install, 5, "shutdown.gracetime=1");
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_TRUE(collector.requests(kHits).empty());
  const std::string line =
      "5 hits were not delivered: the JVM exited before the collector accepted the agent's registration. The "
      "exit waited ";
  const std::string cancelled =
      " s for the collector (shutdown.gracetime=1) and cancelled the transfer under way.";
  const std::string::size_type at = run.err.find(line);
  ASSERT_NE(at, std::string::npos);
  const std::string::size_type end = run.err.find(cancelled, at);
  ASSERT_NE(end, std::string::npos);
  const double waited = std::stod(run.err.substr(at + line.size(), end - at - line.size()));
  EXPECT_THAT(log, HasSubstr("VM Death: " + run.err.substr(at, end + cancelled.size() - at)));
  // The grace time, and a cancel that takes well under a second; the
  // margin is for a loaded machine.
  EXPECT_GE(waited, 1.0);
  EXPECT_LE(waited, 1.0 + 3.0);
  EXPECT_THAT(log, Not(HasSubstr("Work of worker threads was interrupted")));
  const double vmDeath = vmDeathSeconds(log);
  EXPECT_GE(vmDeath, 0.0);
  EXPECT_LE(vmDeath, waited + 2.0);
}

// A collector answering the registration with far more than any real reply:
// first 2.5 GB announced with its length, then 300 MB of a well-formed reply
// (one large unknown field) that does not say its size. Each is cut off
// while it is read, at the bound of 32 MiB: no message file grows past it,
// the agent log names each reply's size and the bound, the console says it
// once, and the registration is tried again as after a 5xx. Once the
// collector answers as it should, the agent registers and sends the hits it
// held.
TEST_F(RegistrationTrouble, RepliesOverTheBoundAreCutOffAndTheRegistrationTriedAgain) {
  constexpr uint64_t kBound = 32 << 20;
  const std::string bound = ", over the bound of " + std::to_string(kBound) + " bytes on a reply.";
  const std::string announced =
      "The collector's reply to /agent/ra was cut off: 2621440000 bytes announced" + bound;
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  collector.padReplies(kRegistration, 2500ull << 20, true);
  std::atomic<bool> chunkedSeen{false};
  scripted = std::thread([&] {
    const auto logged = [&](const std::string& text) {
      return waitUntil([&] { return install.agentLog().find(text) != std::string::npos; }, 120s);
    };
    if (logged(announced)) {
      collector.padReplies(kRegistration, 300ull << 20, false);
      chunkedSeen = logged("bytes had come" + bound);
    }
    seen = chunkedSeen.load();
    collector.padReplies(kRegistration, 0, false);
    collector.waitFor(kHits, 5, 120s);
    std::ofstream(install.dir.path() + "/done");
  });
  ChildResult run = [&] {
    MessageFileWatch files(install.dir.path());
    ChildResult result =
        runJava(JvmArgs("fixtures.Outage")
                    .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity +
                                                 ",stats.interval=1,log.limit=-1")
                    .checkJni()
                    .args({install.dir.path(), "100", "5"}),
                install.environment(), 240s);
    EXPECT_LE(files.largest(), kBound);
    return result;
  }();
  if (scripted.joinable()) scripted.join();
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_TRUE(seen.load()) << "the agent never cut off a reply that does not say its size";
  EXPECT_THAT(log, HasSubstr("CURLServiceProvider: " + announced));
  // Counted up to the chunk that crossed the bound (libcurl's are 16 KiB at most).
  for (const std::string& line : splitLines(log)) {
    const std::string::size_type cut = line.find("/agent/ra was cut off: ");
    if (cut == std::string::npos || line.find("had come") == std::string::npos) continue;
    const uint64_t came = std::stoull(line.substr(cut + 23));
    EXPECT_GT(came, kBound) << line;
    EXPECT_LE(came, kBound + 16384) << line;
  }
  EXPECT_GE(countOf(log, "Agent registration was not accepted: the collector's answer was over the bound"),
            2u);
  EXPECT_EQ(countOf(log, "Agent registered successfully"), 1u);
  // Silent, the agent's warnings reach standard error: this one once.
  EXPECT_EQ(countOf(run.err, "The collector's reply to"), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr(announced));
  const std::map<std::string, int> expected = {{"outage hit 0", 1},
                                               {"outage hit 1", 1},
                                               {"outage hit 2", 1},
                                               {"outage hit 3", 1},
                                               {"outage hit 4", 1}};
  EXPECT_EQ(hitTexts(collector), expected);
}

}  // namespace registration_trouble_test
