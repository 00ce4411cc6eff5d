// The collector connection: pings, registration, failures, with the sender
// driven by hand over a fake transport.
#include "core/collector/AgentCom.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/transport/CurlLibrary.h"

namespace {

// Answers every request with a scripted transfer result.
class ScriptedTransport : public MessageTransport {
 public:
  ComMessage send(const ComMessage& message) override {
    std::lock_guard<std::mutex> guard(lock);
    paths.push_back(message.api());
    ComMessage reply;
    reply.setError(error);
    // A completed transfer has the collector's status, as libcurl's does.
    if (error == 0) reply.setHttpStatus(200);
    return reply;
  }
  std::mutex lock;
  std::vector<std::string> paths;
  int error = 0;
};

// Holds every transfer until it is cancelled, which fails it as libcurl
// does.
class HoldingTransport : public MessageTransport {
 public:
  ComMessage send(const ComMessage&) override {
    std::unique_lock<std::mutex> guard(lock_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return cancelled_; });
    held_ = false;
    ComMessage reply;
    reply.setError(42);
    reply.setErrorText("cancelled");
    return reply;
  }
  bool cancel() override {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    changed_.notify_all();
    return held_;
  }
  void awaitTransfer() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return held_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool cancelled_ = false;
};

class AgentComFixture : public ::testing::Test, public CoreFixture {
 protected:
  void useFakeTransport() { com().setTransportForTests(&transport_); }
  // One pass of the sender, as its thread would run it.
  void sendQueued() { com().sender().sendMessages(); }

  ScriptedTransport transport_;
};

const char* const kSlowDown = "AgentCom: Failed connecting 200 times. Slowing connection intervals.";

}  // namespace

TEST_F(AgentComFixture, TwoHundredFailedPingsSlowReconnectionDown) {
  AgentConfigurations::fillFromMap({{"kavrin.quenta.daemon.endpoints", "a:1,b:2,c:3"}}, true, "");
  const std::vector<std::string> order = com().chooser().endpoints();
  for (int i = 0; i < 199; ++i) com().pingFailed();
  EXPECT_EQ(count(kSlowDown), 0);
  EXPECT_EQ(watchdog().reconnectDelay(), 0);
  std::string endpoint;
  ASSERT_TRUE(com().chooser().getEndpoint(endpoint));
  EXPECT_EQ(endpoint, order[199 % 3]);  // each failure moved on by one
  EXPECT_EQ(com().transport().baseUrl(), endpoint);

  com().pingFailed();  // the 200th
  EXPECT_EQ(count(kSlowDown), 1);
  EXPECT_EQ(watchdog().reconnectDelay(), 120);

  // The watchdog's attempt clears the delay; the 201st failure sets it again.
  watchdog().threadStart();
  ASSERT_TRUE(watchdog().iterate());  // n = 0 is a multiple of 120
  EXPECT_EQ(watchdog().reconnectDelay(), 0);
  com().pingFailed();
  EXPECT_EQ(watchdog().reconnectDelay(), 120);
  EXPECT_EQ(count(kSlowDown), 1);

  // Accepted registration: the count starts again.
  com().setConnected();
  EXPECT_EQ(com().pingFailures(), 0u);
  EXPECT_EQ(count("Connected to collector url: " + order[201 % 3]), 1);
  EXPECT_EQ(app_->registration().collectorDetails(), "url: " + order[201 % 3]);
}

TEST_F(AgentComFixture, SuccessfulPingRegistersOnceWhileRegistering) {
  useFakeTransport();
  com().tryEstablishConnection();
  EXPECT_EQ(count("Attempting to connect to collector localhost:6070"), 1);
  sendQueued();  // the ping; its handler queues the registration
  EXPECT_EQ(com().state(), AgentCom::Registering);
  com().tryEstablishConnection();
  sendQueued();  // the registration, then a second ping
  sendQueued();  // no second registration; the first one's (empty 200, so accepted) reply queued the notice
  EXPECT_EQ(transport_.paths,
            (std::vector<std::string>{"/agent/png", "/agent/ra", "/agent/png", "/agent/scif"}));
  EXPECT_EQ(count("CAS Failure at registartion. State: 1"), 0);
}

TEST_F(AgentComFixture, FailedPingWarnsWithTheCodeAndMovesOn) {
  useFakeTransport();
  transport_.error = 7;
  com().tryEstablishConnection();
  sendQueued();
  EXPECT_EQ(count("Failed to ping collector: 7"), 1);
  EXPECT_EQ(com().pingFailures(), 1u);
  EXPECT_EQ(com().state(), AgentCom::NotConnected);
}

TEST_F(AgentComFixture, CollectorIsDownOnlyAfterTwoFailedPollsWhileNotDisconnected) {
  com().setConnected();
  com().timeoutConnecting(1);
  EXPECT_EQ(com().state(), AgentCom::Connected);
  com().timeoutConnecting(2);
  EXPECT_EQ(com().state(), AgentCom::NotConnected);
  EXPECT_EQ(count("Collector is down!"), 1);
  com().timeoutConnecting(3);  // already not connected: nothing
  EXPECT_EQ(count("Collector is down!"), 1);
}

// The close waits for the sender until its deadline; a transfer still under
// way then is cancelled, and the close returns once the sender ended (its
// reply handler saw the cancelled transfer). An idle sender has nothing to
// cancel.
TEST_F(AgentComFixture, TheCloseCancelsATransferStillUnderWayAtItsDeadline) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "a transfer under way" : "idle");
    CoreFixture fixture;
    HoldingTransport holding;
    AgentCom& connection = fixture.com();
    connection.setTransportForTests(&holding);
    connection.sender().start();
    if (held) {
      connection.tryEstablishConnection();
      holding.awaitTransfer();
    }
    EXPECT_EQ(
        connection.closeAgentComGracefully(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
        held);
    // Ended by the time the close returned, when it cancelled; an idle
    // sender ends at its next wake-up.
    EXPECT_TRUE(
        connection.sender().waitUntilEnded(held ? std::chrono::milliseconds(0) : std::chrono::minutes(1)));
    EXPECT_TRUE(connection.watchdog()->stopped());
    EXPECT_EQ(fixture.count("Failed to ping collector: 42 (cancelled)"), held ? 1 : 0);
    connection.sender().joinForTests();
  }
}

TEST_F(AgentComFixture, RegistrationCarriesTheTokenOnceAssigned) {
  Agent::PRegisterAgent first;
  com().fillRegisterationRequest(first);
  EXPECT_FALSE(first.has_agent_token());
  // No JVM library in this process.
  EXPECT_FALSE(first.has_jvm_lib_file());
  com().setAgentToken(42);
  Agent::PRegisterAgent later;
  com().fillRegisterationRequest(later);
  EXPECT_EQ(later.agent_token(), 42);
}

TEST_F(AgentComFixture, BeforeConnectedOtherMessagesAreDropped) {
  useFakeTransport();
  Agent::PRegisterAgent body;
  body.set_org_id("org");
  com().sendMessage(body, CollectorRestApi::HITV5, nullptr);
  com().sendMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);
  sendQueued();
  EXPECT_TRUE(transport_.paths.empty());
  com().setConnected();
  com().sendMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);
  sendQueued();
  EXPECT_EQ(transport_.paths, std::vector<std::string>{"/agent/scif"});
}

TEST_F(AgentComFixture, TerminatedForGoodMakesNoMoreAttempts) {
  com().terminateConnection(true);
  EXPECT_EQ(com().state(), AgentCom::Terminated);
  EXPECT_EQ(count("Terminating communication."), 1);
  watchdog().threadStart();
  ASSERT_TRUE(watchdog().iterate());
  EXPECT_EQ(count("Attempting to connect to collector localhost:6070"), 0);
}

// libcurl is mapped on the thread that starts the connection, not by the
// sender: the sender's transfers go to a fake here, so only the start itself
// can map it.
TEST_F(AgentComFixture, StartingTheConnectionMapsLibcurlOnTheCallingThread) {
  // A process of its own (re-executed, not forked): nothing mapped libcurl
  // before. This binary, like the agent, does not link it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto mapped = [] {
          void* library = dlopen(CurlLibrary::kDefaultName, RTLD_NOW | RTLD_NOLOAD);
          if (library != nullptr) dlclose(library);
          return library != nullptr;
        };
        int code = mapped() ? 1 : 0;
        useFakeTransport();
        if (!com().initialize()) code |= 2;
        if (!mapped()) code |= 4;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread's start asks for the watchdog's attempt at once: a ping
// only where the watchdog's next connection step would make one, and never
// a second while a registration is on its way or done.
TEST(AgentComNow, AnAttemptNowPingsOnlyWhereTheWatchdogsNextStepWould) {
  struct Case {
    const char* what;
    std::function<void(AgentCom&)> set;
    bool pings;
  } cases[] = {
      {"not connected", [](AgentCom&) {}, true},
      {"a short delay is ignored", [](AgentCom& c) { c.delayReconnect(1999); }, true},
      {"registering", [](AgentCom& c) { c.registerAgent(); }, false},
      {"connected", [](AgentCom& c) { c.setConnected(); }, false},
      {"reconnect delay pending", [](AgentCom& c) { c.delayReconnect(2000); }, false},
      {"reconnection stopped", [](AgentCom& c) { c.terminateConnection(true); }, false},
      {"terminated, reconnection allowed", [](AgentCom& c) { c.terminateConnection(false); }, false},
      {"watchdog stopped", [](AgentCom& c) { c.watchdog()->stop(); }, false},
  };
  for (const Case& c : cases) {
    CoreFixture fixture;
    ScriptedTransport transport;
    AgentCom& com = fixture.com();
    com.setTransportForTests(&transport);
    c.set(com);
    const int attempts = fixture.count("Attempting to connect to collector localhost:6070");
    EXPECT_EQ(com.tryEstablishConnectionNow(), c.pings) << c.what;
    com.sender().sendMessages();
    const bool pinged = std::count(transport.paths.begin(), transport.paths.end(), "/agent/png") == 1;
    EXPECT_EQ(pinged, c.pings) << c.what;
    EXPECT_EQ(fixture.count("Attempting to connect to collector localhost:6070") - attempts, c.pings ? 1 : 0)
        << c.what;
    if (c.pings) {
      // The ping's reply registers, as the watchdog's ping's would.
      com.sender().sendMessages();
      EXPECT_EQ(transport.paths, (std::vector<std::string>{"/agent/png", "/agent/ra"})) << c.what;
    }
  }
}
