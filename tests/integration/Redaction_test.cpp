// Data redaction end to end, in real JVMs through the loader: a local whose
// name the user's redaction file lists, and texts that a pattern pushed by
// the collector matches, arrive at the test collector redacted, and neither
// secret is anywhere in the hit; in the default set-up (no redaction file,
// the test collector's defaults) a password, a card number and an e-mail
// address do not arrive in clear either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <map>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/HitV5.pb.h"
#include "protocol/messages/Settings.pb.h"
#include "protocol/messages/Zuvivu.pb.h"
#include "tools/collector/Collector.h"
#include "tools/collector/ShippedDefaults.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace redaction_test {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The marks the agent puts on what it redacted: a local hidden by its name,
// and a string pool entry that one pattern matched.
constexpr int kIdentifierRedacted = 10;
constexpr int kRedactedByOnePattern = 6;

// A string pool entry's UTF-16 code units as text (the fixture's texts are
// ASCII).
std::string poolEntryText(const Object::Ptr& entry) {
  std::string text;
  Array::Ptr units = entry.isNull() ? nullptr : entry->getArray("bytes");
  for (size_t i = 0; !units.isNull() && i < units->size(); ++i)
    text += static_cast<char>(units->get(static_cast<unsigned>(i)).convert<int>());
  return text;
}

// The recorded locals of one frame of a hit: the named ones, the string pool
// entries of those that hold strings, and how many were hidden by their name.
struct FrameLocals {
  std::vector<std::string> names;
  std::map<std::string, Object::Ptr> strings;
  int hidden = 0;
  Array::Ptr pool;
};

// The locals of the first frame of `method` in the hit's first thread; the
// hidden ones are checked for their marks on the way.
FrameLocals localsOf(const HitV5::PHitV5& hit, const std::string& method) {
  FrameLocals result;
  const HitV5::PHitV5MetadataStack& stack = hit.public_metadata().thread_list().threads(0).stack();
  int frameIndex = -1;
  for (int i = 0; i < stack.frames_size() && frameIndex < 0; ++i)
    if (stack.frames(i).method_name() == method) frameIndex = i;
  EXPECT_GE(frameIndex, 0) << method;
  if (frameIndex < 0) return result;
  Object::Ptr document =
      Poco::JSON::Parser().parse(hit.private_attachments().hit_data().hit_data()).extract<Object::Ptr>();
  result.pool = document->getArray("stringPool");
  Object::Ptr frame =
      document->getArray("threads")->getObject(0)->getObject("stack")->getArray("frames")->getObject(
          static_cast<unsigned>(frameIndex));
  Array::Ptr locals = frame.isNull() ? nullptr : frame->getArray("locals");
  EXPECT_FALSE(locals.isNull());
  for (size_t i = 0; !locals.isNull() && i < locals->size(); ++i) {
    Object::Ptr local = locals->getObject(static_cast<unsigned>(i));
    if (!local->has("name")) {
      ++result.hidden;
      EXPECT_TRUE(local->optValue<bool>("censored", false));
      EXPECT_EQ(local->optValue<int>("absenceReason", 0), kIdentifierRedacted);
      EXPECT_FALSE(local->has("value")) << "a hidden local's value is never read";
      continue;
    }
    const std::string name = local->getValue<std::string>("name");
    result.names.push_back(name);
    if (local->optValue<std::string>("type", "") == "STRING_REF")
      result.strings[name] = result.pool->getObject(local->getValue<unsigned>("value"));
  }
  return result;
}

// The hits whose request key names `method`.
std::vector<HitV5::PHitV5> hitsAt(const TestCollector::Collector& collector, const std::string& method) {
  std::vector<HitV5::PHitV5> hits;
  for (const auto& request : collector.requests("/agent/hv5")) {
    HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    if (hit.public_metadata().request_key().method_name() == method) hits.push_back(hit);
  }
  return hits;
}

// No text of the string pool holds any of `secrets`.
void expectNowhereInThePool(const Array::Ptr& pool, const std::vector<std::string>& secrets) {
  for (size_t i = 0; !pool.isNull() && i < pool->size(); ++i) {
    const std::string text = poolEntryText(pool->getObject(static_cast<unsigned>(i)));
    for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

class RedactionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }
  // Runs `program`, a fixture that waits for `waitText` in the agent log and
  // then throws in `method`, and takes the locals of that frame from its one
  // hit there.
  void runAndRecord(const AgentInstallation& install, const std::string& program, const std::string& waitText,
                    const std::string& method, FrameLocals* locals) {
    const std::string options =
        "collector.url=" + collector.baseUrl() +
        ",token=t,application.name=redaction-app,env.id=env-r,deployment.name=1.0,disable.boot.time=true";
    ChildResult run = runJava(
        JvmArgs(program).agent(install.loader(), options).checkJni().args({install.logsDir(), waitText}),
        install.environment());
    ASSERT_FALSE(run.timedOut);
    const std::string log = install.agentLog();
    SCOPED_TRACE(runTrace(run, log));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(hasLine(run.out, "settings in force"));
    EXPECT_TRUE(hasLine(run.out, "app done"));
    EXPECT_THAT(log, Not(HasSubstr("Dropping PII redaction pattern")));
    std::vector<HitV5::PHitV5> hits = hitsAt(collector, method);
    ASSERT_EQ(hits.size(), 1u);
    *locals = localsOf(hits.front(), method);
  }

  TestCollector::Collector collector;
};

TEST_F(RedactionEndToEnd, ListedLocalAndPushedPatternArriveRedacted) {
  // The identifier comes from the user's own redaction file, the pattern
  // from the collector once the agent polls.
  AgentInstallation install(true, {{"data-redaction.yaml", "code-identifiers:\n  - pinCode\n"}});
  Agent::PInternalSettings pushed;
  Zuvivu::PDuzaraPattern* pattern = pushed.mutable_duzara_settings()->add_patterns();
  pattern->set_name("card-number");
  pattern->set_category("PCI");
  pattern->set_regex("\\d{4}-\\d{4}");
  pattern->set_is_active(true);
  collector.pushSettings(pushed, AppSettings::PApplicationSetting());

  // The registration's own settings log other kinds beside these, so this
  // line is the pushed redaction settings taking effect.
  FrameLocals locals;
  ASSERT_NO_FATAL_FAILURE(
      runAndRecord(install, "fixtures.Secrets", "Updated_Settings:_[_Zuvivu_]", "check", &locals));
  EXPECT_EQ(locals.hidden, 1);
  EXPECT_THAT(locals.names, ::testing::UnorderedElementsAre("cardNumber", "account", "shown", "attempts"));
  std::map<std::string, Object::Ptr>& strings = locals.strings;

  // Matched texts keep what the pattern did not match, with the mark of
  // one pattern; the harmless text is as it was.
  struct Expected {
    const char* local;
    const char* text;
    bool redacted;
  };
  const Expected expected[] = {
      {"cardNumber", "********", true},
      {"account", "card ********", true},
      {"shown", "plain text", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.local);
    ASSERT_EQ(strings.count(e.local), 1u);
    const Object::Ptr& entry = strings[e.local];
    EXPECT_EQ(poolEntryText(entry), e.text);
    EXPECT_EQ(entry->optValue<bool>("censored", false), e.redacted);
    EXPECT_EQ(entry->optValue<int>("absenceReason", 0), e.redacted ? kRedactedByOnePattern : 0);
    EXPECT_EQ(entry->has("details"), e.redacted) << "the pattern name's hash";
  }

  // Neither secret is anywhere in the string pool.
  expectNowhereInThePool(locals.pool, {"8642", "4111"});
}

// Nothing configured: the agent's shipped redaction, which the collector
// pushes again at registration with its card and e-mail patterns.
TEST_F(RedactionEndToEnd, TheDefaultSetUpHidesPasswordsCardNumbersAndMailAddresses) {
  AgentInstallation install;
  // Any settings update with redaction: the registration's.
  FrameLocals locals;
  ASSERT_NO_FATAL_FAILURE(runAndRecord(install, "fixtures.DefaultSecrets", "Zuvivu_", "pay", &locals));
  EXPECT_EQ(locals.hidden, 1) << "password";
  EXPECT_THAT(locals.names, ::testing::UnorderedElementsAre("card", "mail", "receipt", "shown", "attempts"));
  const std::map<std::string, std::string> expected = {{"card", "********"},
                                                       {"mail", "********"},
                                                       {"receipt", "receipt to ********"},
                                                       {"shown", "plain text"}};
  for (const auto& [local, text] : expected) {
    SCOPED_TRACE(local);
    ASSERT_EQ(locals.strings.count(local), 1u);
    const Object::Ptr& entry = locals.strings[local];
    EXPECT_EQ(poolEntryText(entry), text);
    EXPECT_EQ(entry->optValue<bool>("censored", false), text != "plain text");
  }
  expectNowhereInThePool(locals.pool, {"hunter2", "4111", "jane.doe", "example.com"});
}

// A pattern whose first alternative backtracks catastrophically on a run of
// a's not followed by the end of the text: over 30 a's its search stops at
// the match limit before it reaches the card number behind them, over 10 it
// finishes. A value whose check could not finish leaves as the redaction
// mark, whole; the other keeps what the pattern did not match.
TEST_F(RedactionEndToEnd, AValueWhoseCheckCouldNotFinishLeavesAsTheMark) {
  AgentInstallation install(true, {{"data-redaction.yaml",
                                    "patterns:\n  - name: card\n    category: PCI\n"
                                    "    regex: '(a+)+$|[0-9]{4}-[0-9]{4}-[0-9]{4}-[0-9]{4}'\n"}});
  // The collector pushes the shipped identifiers without its own value
  // patterns: the file's pattern alone checks the texts.
  Zuvivu::PDuzaraSettings identifiersOnly = TestCollector::ShippedDefaults::redaction();
  identifiersOnly.clear_patterns();
  collector.setRegistrationReply(TestCollector::Collector::registrationReply(
      TestCollector::ShippedDefaults::filtersYaml(), identifiersOnly));
  const std::string options = "collector.url=" + collector.baseUrl() +
                              ",token=t,application.name=redaction-app,env.id=env-r,deployment.name=1.0,"
                              "disable.boot.time=true,log.limit=-1,stats.interval=1";
  // log.limit=-1: the agent log stays after the run; stats.interval=1: the
  // worker sends the hits within a second or two, while the log is still
  // written to its file (VM death sends to the collector alone).
  ChildResult run = runJava(
      JvmArgs("fixtures.LongSecret")
          .agent(install.loader(), options)
          .checkJni()
          .args({install.logsDir(), "Connected_to_collector", "PII_redaction_search_for_pattern_card"}),
      install.environment());
  ASSERT_FALSE(run.timedOut);
  const std::string log = install.agentLog();
  SCOPED_TRACE(runTrace(run, log));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "agent ready"));
  EXPECT_TRUE(hasLine(run.out, "hits sent"));
  EXPECT_TRUE(hasLine(run.out, "app done"));
  EXPECT_THAT(log, HasSubstr("PII redaction search for pattern card stopped at its limit (match limit "
                             "exceeded); the value is sent as the redaction mark."));

  const std::string finished = std::string(10, 'a') + "! card ********";
  std::map<std::string, HitV5::PHitV5> hits;
  for (const auto& request : collector.requests("/agent/hv5")) {
    // Nowhere in what is sent, in any field (the class bytes a hit carries
    // hold no such constant).
    EXPECT_THAT(request.body, Not(HasSubstr("4111-1111")));
    HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    hits.emplace(hit.public_metadata().request_key().method_name(), hit);
  }
  struct Expected {
    const char* method;
    std::string text;
  };
  for (const Expected& e : {Expected{"stopped", "********"}, Expected{"finished", finished}}) {
    SCOPED_TRACE(e.method);
    ASSERT_EQ(hits.count(e.method), 1u);
    const HitV5::PHitV5& hit = hits[e.method];
    EXPECT_EQ(hit.public_metadata().hit_header().exception_header().exception_detail_message(), e.text);
    // The throwing frame's one local, the text, and its pool entry: marked
    // as redacted by the one pattern.
    Object::Ptr document =
        Poco::JSON::Parser().parse(hit.private_attachments().hit_data().hit_data()).extract<Object::Ptr>();
    Array::Ptr pool = document->getArray("stringPool");
    ASSERT_FALSE(pool.isNull());
    bool seen = false;
    for (size_t i = 0; i < pool->size(); ++i) {
      Object::Ptr entry = pool->getObject(static_cast<unsigned>(i));
      const std::string text = poolEntryText(entry);
      EXPECT_THAT(text, Not(HasSubstr("4111")));
      if (text != e.text) continue;
      seen = true;
      EXPECT_TRUE(entry->optValue<bool>("censored", false));
      EXPECT_EQ(entry->optValue<int>("absenceReason", 0), kRedactedByOnePattern);
    }
    EXPECT_TRUE(seen) << "the local's redacted text in the string pool";
  }
}

// Patterns of the user's redaction file that cannot work, one that does not
// compile (a look-behind of no fixed length) and one that matches the empty
// text: each is told on the console at start (the file, the pattern, why),
// and since no one can tell which values they were meant to hide, every
// text the patterns check leaves as the mark: the card number and the mail
// address are no more in clear than with the collector's own patterns.
TEST_F(RedactionEndToEnd, PatternsThatCannotWorkAreToldAndEveryCheckedTextLeavesAsTheMark) {
  AgentInstallation install(true,
                            {{"data-redaction.yaml",
                              "patterns:\n"
                              "  - name: cards\n    category: PCI\n    regex: '[0-9-]*'\n"
                              "  - name: after-at\n    category: PII\n    regex: '(?<=@\\w+)\\.com'\n"}});
  // The collector pushes the shipped identifiers without its own patterns:
  // only the file's broken ones would check the texts.
  Zuvivu::PDuzaraSettings identifiersOnly = TestCollector::ShippedDefaults::redaction();
  identifiersOnly.clear_patterns();
  collector.setRegistrationReply(TestCollector::Collector::registrationReply(
      TestCollector::ShippedDefaults::filtersYaml(), identifiersOnly));
  const std::string options =
      "collector.url=" + collector.baseUrl() +
      ",token=t,application.name=redaction-app,env.id=env-r,deployment.name=1.0,disable.boot.time=true";
  ChildResult run = runJava(JvmArgs("fixtures.DefaultSecrets")
                                .agent(install.loader(), options)
                                .checkJni()
                                .args({install.logsDir(), "Zuvivu_"}),
                            install.environment());
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE(runTrace(run, install.agentLog()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "settings in force"));
  const std::string file = install.home + "/.kavrin/conf/data-redaction.yaml";
  const std::string after =
      ". Every text the redaction patterns check (strings, log messages, JVM facts) is sent as ******** "
      "until it "
      "is fixed.\n";
  EXPECT_EQ(countOf(run.err, "[ Varneth Agent ] Data redaction pattern \"cards\" (regex [0-9-]*) in " + file +
                                 " cannot work: it matches the empty text" + after),
            1u);
  EXPECT_EQ(
      countOf(run.err, "[ Varneth Agent ] Data redaction pattern \"after-at\" (regex (?<=@\\w+)\\.com) in " +
                           file +
                           " cannot work: it does not compile: lookbehind assertion is not fixed length at "
                           "offset 0" +
                           after),
      1u);
  EXPECT_THAT(run.err, Not(HasSubstr("Failed to connect agent")));

  std::vector<HitV5::PHitV5> hits = hitsAt(collector, "pay");
  ASSERT_EQ(hits.size(), 1u);
  FrameLocals locals = localsOf(hits.front(), "pay");
  EXPECT_EQ(locals.hidden, 1) << "password";
  for (const char* local : {"card", "mail", "receipt", "shown"}) {
    SCOPED_TRACE(local);
    ASSERT_EQ(locals.strings.count(local), 1u);
    const Object::Ptr& entry = locals.strings[local];
    EXPECT_EQ(poolEntryText(entry), "********");
    EXPECT_TRUE(entry->optValue<bool>("censored", false));
  }
  expectNowhereInThePool(locals.pool, {"hunter2", "4111", "jane.doe", "example.com"});
  const std::string message =
      hits.front().public_metadata().hit_header().exception_header().exception_detail_message();
  EXPECT_EQ(message, "********");
}

// A pattern the collector pushes that cannot work fails closed as a file's
// does, and is told on the console as a file's is: once, naming the
// collector, the pattern and why.
TEST_F(RedactionEndToEnd, ACollectorsPatternThatCannotWorkIsToldOnTheConsole) {
  AgentInstallation install;
  Zuvivu::PDuzaraSettings redaction = TestCollector::ShippedDefaults::redaction();
  redaction.clear_patterns();
  Zuvivu::PDuzaraPattern* broken = redaction.add_patterns();
  broken->set_name("cards");
  broken->set_category("PCI");
  broken->set_regex("[0-9-]*");
  broken->set_is_active(true);
  collector.setRegistrationReply(
      TestCollector::Collector::registrationReply(TestCollector::ShippedDefaults::filtersYaml(), redaction));
  const std::string options =
      "collector.url=" + collector.baseUrl() +
      ",token=t,application.name=redaction-app,env.id=env-r,deployment.name=1.0,disable.boot.time=true";
  ChildResult run = runJava(JvmArgs("fixtures.DefaultSecrets")
                                .agent(install.loader(), options)
                                .checkJni()
                                .args({install.logsDir(), "Zuvivu_"}),
                            install.environment());
  ASSERT_FALSE(run.timedOut);
  SCOPED_TRACE(runTrace(run, install.agentLog()));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(
      countOf(run.err,
              "[ Varneth Agent ] Data redaction pattern \"cards\" (regex [0-9-]*) of the collector cannot "
              "work: it matches the empty text. Every text the redaction patterns check (strings, log "
              "messages, JVM facts) is sent as ******** until it is fixed.\n"),
      1u);
  EXPECT_THAT(run.err, Not(HasSubstr("Failed to connect agent")));

  std::vector<HitV5::PHitV5> hits = hitsAt(collector, "pay");
  ASSERT_EQ(hits.size(), 1u);
  FrameLocals locals = localsOf(hits.front(), "pay");
  ASSERT_EQ(locals.strings.count("card"), 1u);
  EXPECT_EQ(poolEntryText(locals.strings["card"]), "********");
  expectNowhereInThePool(locals.pool, {"hunter2", "4111", "jane.doe", "example.com"});
}

}  // namespace redaction_test
