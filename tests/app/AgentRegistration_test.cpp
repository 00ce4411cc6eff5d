// Registration with the collector: the request, the reply's outcomes, what
// follows an accepted registration (headers, follow-up messages), the log
// batches to the collector, and a registration made while dormant.
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "config/SettingsUpdateHelper.h"
#include "core/CoreTestSupport.h"
#include "core/LoopbackCollector.h"
#include "core/collector/DormantJvmManager.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Util.pb.h"
#include "protocol/transport/CollectorTrouble.h"
#include "protocol/transport/MessageTransport.h"
#include "tools/collector/Collector.h"

using TestCollector::Collector;
using namespace std::chrono_literals;

namespace {

// The application's own lines (the "ApplicationStartup" logger) beside the
// connection's (CoreFixture's capture).
class RegistrationFixture : public ::testing::Test, public CoreFixture {
 protected:
  // The logger belongs to Poco's registry and outlives the test, so its level and channel are set
  // each time. The dormant and settings helpers hold static state too and are reset both before
  // and after a test, so that none inherits from another.
  void SetUp() override {
    startup_.setLevel(Poco::Message::PRIO_INFORMATION);
    startup_.setChannel(capture_);
    DormantJvmManager::resetForTests();
    SettingsUpdateHelper::reset();
  }
  void TearDown() override {
    startup_.setChannel(nullptr);
    DormantJvmManager::resetForTests();
    SettingsUpdateHelper::reset();
  }
  // Counts captured lines, not occurrences: a line that holds the text twice adds one.
  size_t appCount(const std::string& part) const {
    size_t n = 0;
    for (const std::string& text : capture_->texts()) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string pid() const { return std::to_string(app_->pid()); }
  // The application's lines from now on, in a capture of their own (a case
  // of a table); the function counts those holding a text.
  std::function<size_t(const std::string&)> captureLines() {
    // The returned function holds its own reference to the new channel, so the lines stay readable
    // for as long as the function lives. From here on the logger no longer writes to capture_, and
    // appCount() does not see these lines.
    Poco::AutoPtr<CaptureChannel> lines(new CaptureChannel());
    startup_.setChannel(lines);
    return [lines](const std::string& part) {
      size_t n = 0;
      for (const std::string& text : lines->texts()) n += text.find(part) != std::string::npos ? 1 : 0;
      return n;
    };
  }

  Poco::Logger& startup_ = Poco::Logger::get("ApplicationStartup");
  Poco::AutoPtr<CaptureChannel> capture_{new CaptureChannel()};
};

class RegistrationAtCollector : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    startLoopbackCollector(*this, collector_);
  }
  // Takes down in the reverse order of SetUp(). The count is read after the collector has stopped,
  // and it makes every test on this fixture also demand that no request was undecodable.
  void TearDown() override {
    stopLoopbackCollector(*this, collector_);
    EXPECT_EQ(collector_.undecodableCount(), 0u);
    RegistrationFixture::TearDown();
  }
  // Starts the connection: the watchdog pings and the agent registers.
  void connect() {
    // The address has to be in the configuration before initialize() starts the connection.
    AgentConfigurations::fillFromMap({{"kavrin.quenta.collector.url", collector_.baseUrl()}}, true, "");
    ASSERT_TRUE(com().initialize());
  }
  // The seen-class notice is the last message of an accepted registration.
  bool registered() { return collector_.waitFor(CollectorRestApi::SEEN_CLASS_IN_FILTER, 1, 10s); }

  Collector collector_;
};

}  // namespace

// The collector's standing reply has no `success` field: it is accepted.
TEST_F(RegistrationAtCollector, AnAcceptedRegistrationConnectsAndIdentifiesLaterRequests) {
  testing::internal::CaptureStdout();  // the user lines
  connect();
  const bool accepted = registered();
  // The capture ends before the first assertion that can leave the test. GoogleTest allows one
  // stdout capture at a time, so one left open would break the next test that starts its own.
  const std::string userLines = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(accepted);
  // Equal first and last positions mean at most one occurrence. They are also equal, both npos,
  // when the text is absent, so the next check is needed too.
  EXPECT_EQ(userLines.find("Mirvane loaded successfully."), userLines.rfind("Mirvane loaded successfully."));
  EXPECT_NE(userLines.find("Mirvane loaded successfully."), std::string::npos);
  const auto ra = collector_.requests(CollectorRestApi::REGISTER_AGENT);
  ASSERT_EQ(ra.size(), 1u);
  const auto request = ra[0].bodyAs<Agent::PRegisterAgent>();
  EXPECT_EQ(request.agent_snapshot_version(), "v1.0.258");
  // Presence is checked apart from the value, because 0 is also what an unset field reads as.
  ASSERT_TRUE(request.identifiers().has_platform_type());
  EXPECT_EQ(request.identifiers().platform_type(), 0);
  EXPECT_EQ(request.identifiers().agent_version(), "5.7.0");
  EXPECT_EQ(request.identifiers().agent_pid(), app_->pid());
  EXPECT_TRUE(request.has_token());
  EXPECT_FALSE(request.has_dormant_jvm_details());
  EXPECT_FALSE(request.command_line().empty());

  EXPECT_EQ(
      appCount("Registering agent (Name: \"\", PID: " + pid() + ") -- version: 5.7.0 (snapshot: v1.0.258)"),
      1u);
  // The reply did carry a token, 42, which the header check below sees; the log must show the
  // placeholder instead.
  EXPECT_EQ(appCount("Agent registered successfully (PID: " + pid() + ", Token: [REDACTED] )"), 1u);
  EXPECT_EQ(appCount("Agent is registered: 0"), 1u);
  EXPECT_EQ(appCount("Updating initial CP for agent (PID: " + pid() + ")"), 1u);
  EXPECT_TRUE(app_->registration().agentRegistered());
  EXPECT_TRUE(app_->registration().waitForRegistration());
  EXPECT_EQ(com().state(), AgentCom::Connected);

  // What the reply carried.
  EXPECT_EQ(app_->registration().serviceName(), "test-service");
  EXPECT_EQ(app_->deploymentId(), 7);
  EXPECT_EQ(app_->serviceUniqueKey(), 1001);
  EXPECT_EQ(app_->registration().settingsUuid(), "settings-1");
  EXPECT_EQ(count("Connected to collector \"test-service\", url: " + collector_.baseUrl()), 1);
  EXPECT_EQ(countStartingWith("Updated Settings: [ Filters Zuvivu Agent-Settings"), 1);

  // Later requests carry the identity the collector gave.
  const auto scif = collector_.requests(CollectorRestApi::SEEN_CLASS_IN_FILTER)[0];
  EXPECT_EQ(scif.header("agent-token"), "42");
  EXPECT_EQ(scif.header("agent-uuid"), "collector-agent-0001");
  EXPECT_EQ(scif.header("service-token"), "service-token-0001");
  // The registration itself went out before a token was given, so it must not carry the header.
  EXPECT_FALSE(ra[0].hasHeader("agent-token"));

  // Without a main thread there is no JVM information to send yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(collector_.requests(CollectorRestApi::UPDATE_AGENT_INFO).empty());
}

TEST_F(RegistrationAtCollector, UserCodeSeenFirstAndATokenOfMinusOne) {
  Agent::PAgentRegistered reply = Collector::defaultRegistrationReply();
  // -1 is also what agentToken() gives on a connection that never registered. A collector that
  // hands out this very number must still count as accepted, and the number must be sent back in
  // the header.
  reply.set_agent_token(-1);
  collector_.setRegistrationReply(reply);
  // With this flag cleared the log line ends in 1 where the test above has 0, and the user line
  // about loading is not printed.
  app_->setClassInFilterFound(false);
  testing::internal::CaptureStdout();
  connect();
  const bool accepted = registered();
  const std::string userLines = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(appCount("Agent is registered: 1"), 1u);
  EXPECT_EQ(userLines.find("Mirvane loaded successfully."), std::string::npos) << userLines;
  EXPECT_EQ(collector_.requests(CollectorRestApi::SEEN_CLASS_IN_FILTER)[0].header("agent-token"), "-1");
}

TEST_F(RegistrationAtCollector, ARejectionWithoutReasonRegistersAgain) {
  Agent::PAgentRegistered reply;
  reply.set_success(false);
  // Set before connect(), since the first registration may go out as soon as the connection
  // starts.
  collector_.setRegistrationReply(reply);
  connect();
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::REGISTER_AGENT, 2, 10s));
  // At least one, not exactly one: further attempts may have been answered by the time the lines
  // are counted.
  EXPECT_GE(appCount("Agent registration failed (PID: " + pid() + ") : Unknown Reason"), 1u);
  EXPECT_FALSE(app_->registration().agentRegistered());
}

// A collector failing on its side answers the registration with 503 and its
// usual body: no registration. The agent tries again, as after a failed
// ping, until the collector answers 2xx.
TEST_F(RegistrationAtCollector, AServerErrorIsNoRegistrationAndTheAgentTriesAgain) {
  collector_.setStatus(CollectorRestApi::REGISTER_AGENT, 503);
  connect();
  // A third request shows that two answers have been dealt with, hence the two failure lines
  // expected below. The wait is longer than elsewhere because the attempts are spaced out.
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::REGISTER_AGENT, 3, 30s));
  EXPECT_FALSE(app_->registration().agentRegistered());
  EXPECT_NE(com().state(), AgentCom::Connected);
  EXPECT_EQ(appCount("Agent registered successfully"), 0u);
  EXPECT_GE(appCount("Agent registration was not accepted: the collector answered HTTP 503"), 2u);
  EXPECT_TRUE(collector_.requests(CollectorRestApi::SEEN_CLASS_IN_FILTER).empty());
  // The body that came with the 503 would name the service, so an empty name shows that the status
  // is judged before anything in the body is used.
  EXPECT_TRUE(app_->registration().serviceName().empty()) << "nothing of the reply was applied";

  // Status 0 lifts the override, and the collector gives its standing reply again.
  collector_.setStatus(CollectorRestApi::REGISTER_AGENT, 0);
  ASSERT_TRUE(registered());
  EXPECT_TRUE(app_->registration().agentRegistered());
  EXPECT_EQ(app_->registration().serviceName(), "test-service");
  // Exactly one success line and one settings update, although several replies with the same body
  // came before: the earlier ones left nothing behind.
  EXPECT_EQ(appCount("Agent registered successfully"), 1u);
  EXPECT_EQ(countStartingWith("Updated Settings: [ Filters Zuvivu Agent-Settings"), 1);
}

// Log lines for the collector, batched per target.
TEST_F(RegistrationAtCollector, LogBatchesGoOutWhenFullOrSentNow) {
  connect();
  ASSERT_TRUE(registered());
  app_->messaging().setLogBatchSizeForTests(3);
  auto line = [](LogMessage::Target target, const std::string& text) {
    return LogMessage(target, LogMessage::Information, text);
  };
  // The two targets alternate to show that they are counted apart. After s1, b1, s2 and b2 four
  // lines are waiting, more than the size of 3, yet nothing is due; s3 then fills the Service
  // batch alone.
  app_->messaging().logToTarget(line(LogMessage::Service, "s1"), false);
  app_->messaging().logToTarget(line(LogMessage::Backend, "b1"), false);
  app_->messaging().logToTarget(line(LogMessage::Service, "s2"), false);
  app_->messaging().logToTarget(line(LogMessage::Backend, "b2"), false);
  app_->messaging().logToTarget(line(LogMessage::Service, "s3"), false);
  // The first batch has to arrive before b3 fills the second, because the table below compares the
  // batches in order of arrival.
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::LOG_FORWARD_MESSAGES, 1, 10s));
  app_->messaging().logToTarget(line(LogMessage::Backend, "b3"), false);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::LOG_FORWARD_MESSAGES, 2, 10s));

  // With a size of 0 no number of lines fills a batch: s4 and s5 wait, and the count of requests
  // stays at 2.
  app_->messaging().setLogBatchSizeForTests(0);
  app_->messaging().logToTarget(line(LogMessage::Service, "s4"), false);
  app_->messaging().logToTarget(line(LogMessage::Service, "s5"), false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector_.requests(CollectorRestApi::LOG_FORWARD_MESSAGES).size(), 2u);
  // The flag sends at once, and what was waiting for the same target goes along, so the third
  // batch is s4, s5, s6 in that order.
  app_->messaging().logToTarget(line(LogMessage::Service, "s6"), true);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::LOG_FORWARD_MESSAGES, 3, 10s));

  struct Expected {
    Agent::PLogMessagesTarget target;
    std::vector<std::string> texts;
  };
  const Expected expected[] = {{Agent::TARGET_SERVICE, {"s1", "s2", "s3"}},
                               {Agent::TARGET_BACKEND, {"b1", "b2", "b3"}},
                               {Agent::TARGET_SERVICE, {"s4", "s5", "s6"}}};
  const auto flm = collector_.requests(CollectorRestApi::LOG_FORWARD_MESSAGES);
  ASSERT_EQ(flm.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto batch = flm[i].bodyAs<Agent::PLogMessages>();
    EXPECT_EQ(batch.target(), expected[i].target) << i;
    std::vector<std::string> texts;
    for (const auto& m : batch.messages()) texts.push_back(m.message());
    EXPECT_EQ(texts, expected[i].texts) << i;
  }
}

TEST_F(RegistrationAtCollector, ARegistrationWhileDormantCarriesTheDetailsAndItsAckEndsTheNotices) {
  connect();
  ASSERT_TRUE(registered());
  // The state is set by hand while the connection still stands, so the next registration goes out
  // at once and has to report the dormant state.
  app_->setState(AgentState::Dormant);
  app_->registration().registerAgent();
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::SEEN_CLASS_IN_FILTER, 2, 10s));
  const auto ra = collector_.requests(CollectorRestApi::REGISTER_AGENT);
  ASSERT_EQ(ra.size(), 2u);
  const auto request = ra[1].bodyAs<Agent::PRegisterAgent>();
  ASSERT_TRUE(request.has_dormant_jvm_details());
  // No reason was ever declared, as SetUp() reset the manager and the test set just the state, so
  // this is the reason reported in such a case.
  EXPECT_EQ(request.dormant_jvm_details().reason(), ProcessReport::DR_INTERNAL_ERROR);
  EXPECT_TRUE(DormantJvmManager::markedAsCompleteDormant());
  // Connected again, yet a declaration now sends nothing.
  DormantJvmManager::declareDormantAgent(ProcessReport::DR_INCOMPATIBLE, "Java 18", &app_->messaging());
  // The marker takes the same way as a dormant notice would. Once it has arrived, a notice sent
  // before it would have arrived as well, so the check needs no fixed wait.
  app_->messaging().sendClientMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);  // a marker behind it
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::SEEN_CLASS_IN_FILTER, 3, 10s));
  EXPECT_TRUE(collector_.requests(CollectorRestApi::SET_AGENT_DORMANT).empty());
}

// ------------------------------------------------- reply outcomes, offline

TEST_F(RegistrationFixture, RejectedAndFailedRegistrationsAsTheReplySays) {
  // The texts in `lines` are fragments, and each must occur in exactly one line. Two of them may
  // come from the same line, as when the text is cut around the process id, which is not known in
  // the table.
  struct Case {
    const char* name;
    bool transportError;
    bool hasReason;
    bool forever;
    int retrySeconds;  // 0: absent
    std::vector<std::string> lines;
    int state;  // expected application state
    int64_t watchdogDelay;
  };
  const Case cases[] = {
      {"transport error",
       true,
       false,
       false,
       0,
       {"Failed to send agent registration message: 7",
        "Agent registration failed (PID: ", ") : Unknown Reason"},
       AgentState::Initial,
       0},
      {"no reason", false, false, false, 0, {") : Unknown Reason"}, AgentState::Initial, 0},
      {"retry later",
       false,
       true,
       false,
       30,
       {") : busy", "Going to delay next registration attempt by 30s"},
       AgentState::Initial,
       30},
      {"forever",
       false,
       true,
       true,
       0,
       {"Agent registration failed forever, going dormant (PID: ", ") : busy"},
       AgentState::Dormant,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is called without an application, and the checks below look for its effects on
    // this inner fixture, not on the application of the test class.
    CoreFixture fixture;  // a fresh application for each reply
    const auto linesWith = captureLines();
    AgentCom& connection = fixture.com();
    // Starting from a connected state makes the fall to NotConnected or Terminated visible.
    connection.setConnected();
    Agent::PAgentRegistered reply;
    reply.set_success(false);
    if (c.hasReason) reply.mutable_rejection_details()->set_reject_reason("busy");
    if (c.forever) reply.mutable_rejection_details()->set_reject_forever(true);
    // A timeout of 0 leaves the field unset, so the case covers a reply without it and not one
    // that says 0.
    if (c.retrySeconds != 0) reply.mutable_rejection_details()->set_retry_timeout_sec(c.retrySeconds);
    ComMessage message = ComMessage::fromProto(reply, CollectorRestApi::REGISTER_AGENT, nullptr);
    // The message still holds a rejection, but the transfer's error is logged with its number, 7,
    // and the failure line then gives no known reason.
    if (c.transportError) message.setError(7);
    AgentRegistration::registerAgentMessageResponse(message);
    message.cleanup();
    for (const std::string& part : c.lines) EXPECT_EQ(linesWith(part), 1u) << part;
    EXPECT_EQ(fixture.app_->state(), c.state);
    EXPECT_FALSE(fixture.app_->registration().agentRegistered());
    EXPECT_EQ(connection.watchdog()->reconnectDelay(), c.watchdogDelay);
    // Being refused forever ends the connection for good; after the other outcomes it is merely
    // not connected and can try again.
    EXPECT_EQ(connection.state(), c.forever ? AgentCom::Terminated : AgentCom::NotConnected);
  }
}

// A registration the collector refuses (4xx) is told once per cause on the
// console, with the collector's address, and tried again after a delay that
// doubles with each refusal in a row, from 2 s up to the 120 s of the
// failed-ping rule; an accepted registration starts the count again and
// forgets the last cause.
TEST_F(RegistrationFixture, RefusedRegistrationsAreToldOnceAndTriedAgainLessAndLessOften) {
  // The causes already told are remembered across tests, so one told earlier would keep the user
  // line from appearing here.
  CollectorTrouble::forgetForTests();
  // The sink swallows what the agent sends, so no network is needed and the answers come solely
  // from the calls below.
  app_->messaging().setMessageSink(
      [](const google::protobuf::Message&, const std::string&, ComMessage::Callback) {});
  // The address holds a user and a password on purpose: the texts expected below show it without
  // them.
  AgentConfigurations::fillFromMap({{"kavrin.quenta.collector.url", "http://u:p@c.example:6070"}}, true, "");
  AgentCom& connection = com();
  ASSERT_TRUE(connection.transport().init("1", "http://u:p@c.example:6070", true));
  auto answer = [](int status) {
    ComMessage reply;
    reply.setHttpStatus(status);
    AgentRegistration::registerAgentMessageResponse(reply);
  };
  const std::string token =
      "Varneth Agent] The collector at http://c.example:6070 refuses the agent's registration with HTTP 403: "
      "it does not take the agent's token or account.";
  testing::internal::CaptureStdout();
  // The nth refusal in a row gives 2 to the power of n seconds. The seventh would give 128 and is
  // cut to 120, and the eighth shows that it stays there.
  const std::vector<int64_t> delays = {2, 4, 8, 16, 32, 64, 120, 120};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    // Puts the connection back into an attempt before each answer. It must not reset the count of
    // refusals, or every delay would be 2 s.
    connection.reRegister();
    answer(403);
    EXPECT_EQ(connection.watchdog()->reconnectDelay(), delays[i]);
    EXPECT_EQ(connection.refusals(), i + 1);
    EXPECT_EQ(connection.state(), AgentCom::NotConnected);
    EXPECT_EQ(count("AgentCom: the collector refused the registration " + std::to_string(i + 1) +
                    (i == 0 ? " time" : " times") + " in a row; the next attempt within " +
                    std::to_string(delays[i]) + " s"),
              1);
  }
  std::string userLines = testing::internal::GetCapturedStdout();
  EXPECT_NE(userLines.find(token), std::string::npos) << userLines;
  EXPECT_EQ(userLines.find(token), userLines.rfind(token)) << userLines;
  EXPECT_EQ(CollectorTrouble::lastCause(),
            "the collector at http://c.example:6070 refused the agent's token or account with HTTP 403");
  // The console was told once, while the log has a line for every one of the eight refusals.
  EXPECT_EQ(appCount("Agent registration was not accepted: the collector answered HTTP 403"), delays.size());

  // Accepted: the count starts again, and what went wrong before is over.
  connection.reRegister();
  // An answer of 200 without a body is enough to be accepted; it clears both the count and the
  // last cause.
  answer(200);
  EXPECT_EQ(connection.state(), AgentCom::Connected);
  EXPECT_EQ(connection.refusals(), 0u);
  EXPECT_EQ(CollectorTrouble::lastCause(), "");
  // Another cause, told as such; the delays start from 2 s again.
  connection.reRegister();
  testing::internal::CaptureStdout();
  answer(404);
  userLines = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      userLines.find("Varneth Agent] The collector at http://c.example:6070 answers HTTP 404 (not found) "
                     "to the path /agent/ra: check the path in collector.url"),
      std::string::npos)
      << userLines;
  EXPECT_EQ(connection.watchdog()->reconnectDelay(), 2);
  // A server error is no refusal: today's rule, no delay before the 200th
  // failure.
  watchdog().threadStart();
  // The 404 left a delay of 2 s. This round clears it, so that the 0 expected after the 503 shows
  // that the server error added none.
  ASSERT_TRUE(watchdog().iterate());  // n = 0: the attempt clears the delay
  EXPECT_EQ(connection.watchdog()->reconnectDelay(), 0);
  connection.reRegister();
  testing::internal::CaptureStdout();
  answer(503);
  testing::internal::GetCapturedStdout();
  // Still the 1 from the 404: a server error neither adds to the refusals in a row nor starts
  // their count again.
  EXPECT_EQ(connection.refusals(), 1u);
  EXPECT_EQ(connection.watchdog()->reconnectDelay(), 0);
  // Leaves no remembered cause to the tests that follow.
  CollectorTrouble::forgetForTests();
}

// Only a 2xx answer whose body is a registration reply registers; any other
// answer is logged with its reason, counts as a failed connection attempt
// and leaves the agent to register again. A rejection the collector spelt
// out is one whatever its status.
TEST_F(RegistrationFixture, OnlyA2xxRegistrationReplyRegisters) {
  Agent::PAgentRegistered good;
  good.set_service_name("svc");
  good.set_agent_token(5);
  Agent::PAgentRegistered rejection;
  rejection.set_success(false);
  rejection.mutable_rejection_details()->set_reject_reason("busy");
  const std::string page = "<html><body>503 Service Unavailable</body></html>";
  // `notTaken` separates an answer that could not be used from a rejection the collector spelt
  // out. Both leave the agent unregistered, but they differ in the log lines and in the count of
  // failed attempts checked below.
  struct Case {
    const char* name;
    int status;
    const Agent::PAgentRegistered* body;  // null: the raw text below, or nothing
    const char* raw;
    const char* reason;  // of the failure line; null: registered
    bool notTaken;       // an answer that is no registration reply
    int error = 0;       // the transfer's
  };
  const Case cases[] = {
      {"server error without a body", 500, nullptr, nullptr, "the collector answered HTTP 500", true},
      {"server error with a registration reply", 503, &good, nullptr, "the collector answered HTTP 503",
       true},
      {"not found", 404, &good, nullptr, "the collector answered HTTP 404", true},
      {"a redirect", 302, nullptr, nullptr, "the collector answered HTTP 302", true},
      {"a proxy's page", 200, nullptr, page.c_str(),
       "the collector's answer (HTTP 200) is not a registration reply", true},
      {"a rejection with an error status", 403, &rejection, nullptr, "busy", false},
      {"accepted", 200, &good, nullptr, nullptr, false},
      {"accepted without a body", 204, nullptr, nullptr, nullptr, false},
      {"a reply over the size bound", 0, nullptr, nullptr,
       "the collector's answer was over the bound on a reply's size", true,
       MessageTransport::REPLY_OVER_BOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreFixture fixture;  // a fresh application for each reply
    fixture.app_->messaging().setMessageSink(
        [](const google::protobuf::Message&, const std::string&, ComMessage::Callback) {});
    const auto linesWith = captureLines();
    AgentCom& connection = fixture.com();
    connection.reRegister();
    // Builds the message anew on each call, because cleanup() ends its use and the proxy's page is
    // answered twice. Status and error are set after the body, since the assignment from
    // fromProto() replaces the whole message.
    auto answer = [&c] {
      ComMessage reply;
      if (c.body != nullptr)
        reply = ComMessage::fromProto(*c.body, CollectorRestApi::REGISTER_AGENT, nullptr);
      if (c.raw != nullptr) reply.write(c.raw, std::strlen(c.raw));
      reply.setHttpStatus(c.status);
      reply.setError(c.error);
      AgentRegistration::registerAgentMessageResponse(reply);
      reply.cleanup();
    };
    // A 2xx that is no registration reply gets the user line a 5xx gets
    // from the transport.
    const std::string told = "The collector answers the registration with HTTP status ";
    // In this table just the proxy's page meets this: the bodyless 204 is accepted, and the reply
    // over the size bound has status 0.
    const bool noReply = c.notTaken && c.status >= 200 && c.status <= 299;
    testing::internal::CaptureStdout();  // the user lines
    answer();
    std::string userLines = testing::internal::GetCapturedStdout();
    if (noReply) {
      EXPECT_NE(userLines.find("Varneth Agent] " + told + std::to_string(c.status) +
                               " and a body that is no registration reply, as a web server or a proxy in its "
                               "place would: the agent is not registered for now. The agent keeps trying.\n"),
                std::string::npos)
          << userLines;
      EXPECT_EQ(userLines.find(told), userLines.rfind(told));
    } else {
      EXPECT_EQ(userLines.find(told), std::string::npos) << userLines;
    }
    const bool accepted = c.reason == nullptr;
    EXPECT_EQ(fixture.app_->registration().agentRegistered(), accepted);
    EXPECT_EQ(linesWith("Agent registered successfully"), accepted ? 1u : 0u);
    if (accepted) {
      EXPECT_EQ(connection.state(), AgentCom::Connected);
      // An accepted reply without a token gives 0, the field's default, as with the bodyless 204.
      // That differs from the -1 of a connection that is not registered.
      EXPECT_EQ(connection.agentToken(), c.body != nullptr ? 5 : 0);
      continue;
    }
    EXPECT_EQ(linesWith(std::string("Agent registration was not accepted: ") + c.reason),
              c.notTaken ? 1u : 0u);
    EXPECT_EQ(linesWith("Agent registration failed (PID: " + std::to_string(fixture.app_->pid()) +
                        ") : " + c.reason),
              1u);
    EXPECT_EQ(connection.state(), AgentCom::NotConnected);
    // A spelt-out rejection such as "busy" shows that the collector was reached and understood, so
    // it does not count as a failed attempt, even with status 403.
    EXPECT_EQ(connection.pingFailures(), c.notTaken ? 1u : 0u);
    EXPECT_EQ(connection.agentToken(), -1);
    EXPECT_TRUE(fixture.app_->registration().serviceName().empty());
    if (!noReply) continue;
    // Answered so again (the agent tries every second): not told twice.
    testing::internal::CaptureStdout();
    answer();
    userLines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(userLines.find(told), std::string::npos) << userLines;
    // The count covers both answers: the log gets its line again the second time, while the
    // console stays silent.
    EXPECT_EQ(linesWith("Agent registration was not accepted: " + std::string(c.reason)), 2u);
  }
}
