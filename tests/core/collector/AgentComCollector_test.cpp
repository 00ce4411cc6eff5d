// The collector connection over libcurl against the test collector on a
// loopback port, with its watchdog and sender threads running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/CoreTestSupport.h"
#include "core/LoopbackCollector.h"
#include "protocol/CollectorRestApi.h"
#include "tools/collector/Collector.h"

using TestCollector::Collector;
using namespace std::chrono_literals;

namespace {

class ConnectionOnLoopback : public ::testing::Test, public CoreFixture {
 protected:
  void SetUp() override { startLoopbackCollector(*this, collector_); }
  void TearDown() override { stopLoopbackCollector(*this, collector_); }
  // An endpoint nothing listens on: a port a collector just gave back.
  static std::string refusingEndpoint() {
    Collector closed;
    closed.start({});
    const std::string url = closed.baseUrl();
    closed.stop();
    return url;
  }

  Collector collector_;
};

}  // namespace

TEST_F(ConnectionOnLoopback, PingsThenRegistersWithTheAgentHeaders) {
  AgentConfigurations::fillFromMap({{"kavrin.quenta.collector.url", collector_.baseUrl()}}, true, "");
  ASSERT_TRUE(com().initialize());
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::REGISTER_AGENT, 1, 10s));
  const auto records = collector_.requests();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].path, "/agent/png");
  EXPECT_EQ(records[0].method, "GET");
  // The watchdog keeps pinging while the registration is on its way and
  // the sender lets pings through in every state, so under load more than
  // one ping may come first: the registration follows a ping.
  size_t registration = 1;
  while (registration < records.size() && records[registration].path == "/agent/png") ++registration;
  ASSERT_LT(registration, records.size());
  EXPECT_EQ(records[registration].path, "/agent/ra");
  for (size_t i : {size_t{0}, registration - 1, registration}) {
    EXPECT_EQ(records[i].header("agent-pid"), std::to_string(ZizoDude::ProcessImpl::id())) << i;
  }
  EXPECT_EQ(count("Collector endpoints: " + collector_.baseUrl() + " "), 1);
  EXPECT_GE(count("Attempting to connect to collector " + collector_.baseUrl()), 1);
  // The collector's reply accepts the registration.
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::SEEN_CLASS_IN_FILTER, 1, 10s));
  EXPECT_EQ(com().state(), AgentCom::Connected);
}

// The connection's two threads report their start; VM death waits for
// their end reports and not for the worker, which does not run.
TEST_F(ConnectionOnLoopback, VmDeathWaitsForTheRunningThreadsOnly) {
  AgentConfigurations::fillFromMap(
      {{"kavrin.quenta.collector.url", collector_.baseUrl()}, {"kavrin.quenta.shutdown.gracetime", "0"}},
      true, "");
  Poco::Logger& startup = Poco::Logger::get("ApplicationStartup");
  Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel());
  startup.setLevel(Poco::Message::PRIO_INFORMATION);
  startup.setChannel(capture);
  ASSERT_TRUE(com().initialize());
  EXPECT_EQ(AgentAppTestPeer(*app_).startedThreads(), 2);
  app_->vmDeath(nullptr);
  startup.setChannel(nullptr);
  EXPECT_EQ(AgentAppTestPeer(*app_).finishedThreads(), 2);
  // The wait ends at its deadline only with its warning.
  const std::vector<std::string> texts = capture->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("VM Death finished"), std::string::npos) << texts[0];
}

TEST_F(ConnectionOnLoopback, RefusedConnectionMovesToTheNextEndpoint) {
  const std::string refusing = refusingEndpoint();
  AgentConfigurations::fillFromMap(
      {{"kavrin.quenta.daemon.endpoints", refusing + "," + collector_.baseUrl()}}, true, "");
  // Whatever the shuffle, the refusing endpoint is tried first.
  if (com().chooser().endpoints()[0] != refusing) com().chooser().connectionFailedWithCurrentEndpoint();
  ASSERT_TRUE(com().initialize());
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::REGISTER_AGENT, 1, 10s));
  EXPECT_GE(count("Attempting to connect to collector " + refusing), 1);
  EXPECT_GE(countStartingWith("Failed to ping collector: 7 (Failed to connect to 127.0.0.1 port "), 1);
  EXPECT_GE(count("Attempting to connect to collector " + collector_.baseUrl()), 1);
}

// The watchdog queues a ping each second; a slow transfer lets a second
// one wait behind the first. Each ping tests the endpoint its attempt
// logged: the first one's failure, which moves the connection to the next
// endpoint, does not redirect the one behind it, and that one's failure,
// for an endpoint already left, does not move the connection back.
TEST_F(ConnectionOnLoopback, QueuedPingsEachGoToTheEndpointTheirAttemptLogged) {
  const std::string refusing = refusingEndpoint();
  AgentConfigurations::fillFromMap(
      {{"kavrin.quenta.daemon.endpoints", refusing + "," + collector_.baseUrl()}}, true, "");
  if (com().chooser().endpoints()[0] != refusing) com().chooser().connectionFailedWithCurrentEndpoint();
  // The sender is driven by hand: both pings are queued before either is sent.
  ASSERT_TRUE(com().transport().init("1", refusing, true));
  com().tryEstablishConnection();
  com().tryEstablishConnection();
  EXPECT_EQ(count("Attempting to connect to collector " + refusing), 2);
  com().sender().sendMessages();
  EXPECT_EQ(countStartingWith("Failed to ping collector: 7 (Failed to connect to 127.0.0.1 port "), 2);
  EXPECT_TRUE(collector_.requests(CollectorRestApi::PING).empty());
  std::string endpoint;
  ASSERT_TRUE(com().chooser().getEndpoint(endpoint));
  EXPECT_EQ(endpoint, collector_.baseUrl());
  EXPECT_EQ(com().transport().baseUrl(), collector_.baseUrl());
  EXPECT_EQ(com().pingFailures(), 2u);

  // The next attempt names the collector and reaches it.
  com().tryEstablishConnection();
  EXPECT_EQ(count("Attempting to connect to collector " + collector_.baseUrl()), 1);
  com().sender().sendMessages();
  EXPECT_EQ(collector_.requests(CollectorRestApi::PING).size(), 1u);
  EXPECT_EQ(com().state(), AgentCom::Registering);
}

TEST_F(ConnectionOnLoopback, ADelayedReplyHoldsBackTheMessagesBehindIt) {
  AgentConfigurations::fillFromMap({{"kavrin.quenta.collector.url", collector_.baseUrl()}}, true, "");
  com().terminateConnection(true);  // no pings of the watchdog's own
  ASSERT_TRUE(com().initialize());
  com().setConnected();
  // Held until the test lets it go: however long the sender is kept off
  // the processor, the reply is not there before the check below.
  collector_.setDelay(CollectorRestApi::UPDATE_AGENT_INFO, 120s);
  com().sendMessage(CollectorRestApi::UPDATE_AGENT_INFO, nullptr);
  com().sendMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::UPDATE_AGENT_INFO, 1, 60s));
  // Time for a sender that does not wait to send the second one.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(collector_.requests(CollectorRestApi::SEEN_CLASS_IN_FILTER).empty());
  collector_.setDelay(CollectorRestApi::UPDATE_AGENT_INFO, 0ms);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::SEEN_CLASS_IN_FILTER, 1, 60s));
  // Only the order of these two matters: under load the connection may
  // have sent something of its own before them.
  std::vector<std::string> paths;
  for (const auto& record : collector_.requests()) {
    if (record.path == CollectorRestApi::UPDATE_AGENT_INFO ||
        record.path == CollectorRestApi::SEEN_CLASS_IN_FILTER)
      paths.push_back(record.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{CollectorRestApi::UPDATE_AGENT_INFO,
                                             CollectorRestApi::SEEN_CLASS_IN_FILTER}));
}
