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
// not sent, and the console says how many.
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
      "5 hits were not delivered: the JVM exited before the collector accepted the agent's registration "
      "(the exit waits up to shutdown.gracetime=1 seconds).";
  EXPECT_THAT(run.err, HasSubstr(line));
  EXPECT_THAT(log, HasSubstr("VM Death: " + line));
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
