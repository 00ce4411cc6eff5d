// The hit sender: the bounded queue, and what each sent hit carries, from
// hits of a fake hit source, at a message sink and at the test collector on
// a loopback port.
#include "hits/HitV5Sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/AgentApp.h"
#include "app/AgentAppTestPeer.h"
#include "config/AgentConfigurations.h"
#include "config/AgentLogLines.h"
#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "core/collector/AgentCom.h"
#include "core/collector/CollectorTasks.h"
#include "hits/DuzaraCensorManager.h"
#include "hits/ExceptionHandler.h"
#include "platform/Json.h"
#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/HitV5.pb.h"
#include "support/NoProxy.h"
#include "tools/collector/Collector.h"

using namespace std::chrono_literals;

namespace {

const char kDropped[] = "HitV5Sender - hit dropped because queue max size was reached";

class RecordingStatsTasks : public CollectorTasks {
 public:
  explicit RecordingStatsTasks(std::vector<std::string>& events) : events_(events) {}
  void sendStats(Zor::Context*) override { events_.push_back("stats"); }

 private:
  std::vector<std::string>& events_;
};

// The snapshot document of a fake hit.
void fillFakeDocument(Json& document) {
  document["stringPool"].add(Json("order 17"));
  document["frames"] = Json(3);
}

// A finished hit as the capture side hands it over.
HitV5Details fakeHit(Key::PV5EventType type, const std::string& methodDesc, const std::string& deployment) {
  HitV5Details details;
  details.init();
  details.hit()->set_event_type(type);
  Key::PRequestKeyV5* key = details.hit()->mutable_public_metadata()->mutable_request_key();
  key->set_class_name("com/acme/Orders");
  key->set_method_name("handle");
  key->set_method_desc(methodDesc);
  key->mutable_java_checksum()->set_class_checksum("c1");
  fillFakeDocument(*details.document());
  details.setDeploymentName(deployment);
  return details;
}

class HitSenderFixture : public ::testing::Test {
 protected:
  HitSenderFixture() {
    AgentConfigurations::clear();
    app_ = std::make_unique<AgentApp>();
    ApplicationServices::app.store(&services_);
    // The application's collector link and identity, the test's statistics
    // tasks.
    sender_ = std::make_unique<HitV5Sender>(
        redaction_, HitV5Sender::Wiring{&app_->messaging(), app_.get(), &tasks_, nullptr});
  }
  ~HitSenderFixture() override {
    setQueueLimit("5000");
    sender_.reset();
    ApplicationServices::app.store(app_.get());
    app_.reset();
    AgentConfigurations::clear();
  }
  static void setQueueLimit(const std::string& limit) {
    GlobalSettings::instance().loadSettings({{"kavrin.quenta.v5.queue.max.size", limit}},
                                            GlobalSettings::PROPERTIES_LEVEL);
  }
  // The hits the application sends, decoded, with "stats" where the
  // statistics ran.
  void captureMessages() {
    app_->messaging().setMessageSink([this](const google::protobuf::Message& message, const std::string& path,
                                            AgentApp::ReplyCallback callback) {
      ASSERT_EQ(path, "/agent/hv5");
      auto* const* handler = callback.target<void (*)(const ComMessage&)>();
      EXPECT_TRUE(handler != nullptr && *handler == &HitV5Sender::hitV5Response);
      HitV5::PHitV5 hit;
      hit.CopyFrom(message);
      sent_.push_back(hit);
      events_.push_back("hit");
    });
  }
  int count(const std::string& line) {
    int n = 0;
    for (const auto& text : agentLogTexts(services_.capture())) n += text == line ? 1 : 0;
    return n;
  }
  // Lines that begin with `prefix` (a libcurl text names a port that varies).
  int countStarting(const std::string& prefix) {
    int n = 0;
    for (const auto& text : agentLogTexts(services_.capture())) n += text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  TestApplicationServices services_{"HitSenderTest"};
  std::unique_ptr<AgentApp> app_;
  std::vector<std::string> events_;
  RecordingStatsTasks tasks_{events_};
  DuzaraCensorManager redaction_{""};
  std::unique_ptr<HitV5Sender> sender_;
  std::vector<HitV5::PHitV5> sent_;
};

}  // namespace

TEST_F(HitSenderFixture, TheQueueTakesThreeHitsWithALimitOfTwoUntilTheNextSend) {
  setQueueLimit("2");
  captureMessages();
  for (int i = 0; i < 5; ++i) sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "1.0"));
  EXPECT_EQ(sender_->queueSize(), 3);
  EXPECT_EQ(count(kDropped), 2);
  sender_->sendHitsAndStats(nullptr);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sender_->queueSize(), 0);
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "1.0"));
  EXPECT_EQ(sender_->queueSize(), 1);
  EXPECT_EQ(count(kDropped), 2);
}

TEST_F(HitSenderFixture, HitsFinishingAtOnceOnEightThreadsNeverPassTheBound) {
  setQueueLimit("2");
  constexpr int kThreads = 8;
  constexpr int kHitsEach = 40;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kHitsEach; ++i) sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "1.0"));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sender_->queueSize(), 3);
  EXPECT_EQ(count(kDropped), kThreads * kHitsEach - 3);
}

TEST_F(HitSenderFixture, EachValidHitIsCompletedAndSentBeforeTheStatistics) {
  captureMessages();
  // The application's own deployment name, which each hit's replaces.
  app_->settings()->parseArgument("kavrin.quenta.deployment.name", "app-9.9");
  ASSERT_EQ(app_->deploymentName(), "app-9.9");
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "2.4.1"));
  sender_->enqueueHit(fakeHit(Key::ET_DIRI, "(I)V", ""));
  sender_->enqueueHit(fakeHit(Key::ET_DOZED, "", "2.4.1"));  // no descriptor: not sent
  sender_->enqueueHit(fakeHit(Key::ET_DOZED, "(J)V", "2.4.1"));
  sender_->sendHitsAndStats(nullptr);

  EXPECT_EQ(events_, (std::vector<std::string>{"hit", "hit", "hit", "stats"}));
  EXPECT_EQ(count("HitV5Sender: Invalid request key - CN: com/acme/Orders MN: handle MD: "), 1);
  EXPECT_EQ(count("HitV5Sender - sendClientMessage called for hitV5"), 3);
  ASSERT_EQ(sent_.size(), 3u);
  Json twin;
  fillFakeDocument(twin);
  const std::string documentJson = twin.serialize();
  const char* const deployments[] = {"2.4.1", "", "2.4.1"};
  for (size_t i = 0; i < sent_.size(); ++i) {
    SCOPED_TRACE(i);
    const HitV5::PHitV5& hit = sent_[i];
    // Both snapshot messages, empty when the hit had none.
    ASSERT_TRUE(hit.private_attachments().has_zazovizo_snapshot());
    ASSERT_TRUE(hit.private_attachments().has_zozezuz_snapshot());
    EXPECT_EQ(hit.private_attachments().zazovizo_snapshot().ByteSizeLong(), 0u);
    EXPECT_EQ(hit.private_attachments().zozezuz_snapshot().ByteSizeLong(), 0u);
    EXPECT_EQ(hit.private_attachments().hit_data().hit_data(), documentJson);
    // The application's identifiers with the hit's deployment name.
    Util::PAgentIdentifiers expected;
    app_->fillAgentIdentifiers(&expected);
    expected.set_deployment_name(deployments[i]);
    const Util::PAgentIdentifiers& ids = hit.public_metadata().identifiers();
    ASSERT_TRUE(ids.has_deployment_name());
    EXPECT_EQ(ids.deployment_name(), deployments[i]);
    EXPECT_EQ(ids.SerializeAsString(), expected.SerializeAsString());
  }
  // The header text redacted is made present for exceptions and log events
  // only.
  const auto& exceptionHeader = sent_[0].public_metadata().hit_header();
  EXPECT_TRUE(exceptionHeader.exception_header().has_exception_detail_message());
  EXPECT_FALSE(exceptionHeader.has_diri_header());
  const auto& diriHeader = sent_[1].public_metadata().hit_header();
  EXPECT_TRUE(diriHeader.diri_header().has_diri_error_message());
  EXPECT_FALSE(diriHeader.has_exception_header());
  EXPECT_FALSE(sent_[2].public_metadata().has_hit_header());
}

// The command line's secrets leave the process in no header text, whatever
// the hit's kind (the patterns check only those of exceptions and log
// events), and in no text of the document's string pool.
TEST_F(HitSenderFixture, CommandLineSecretsAreMaskedInTheHeaderOfEveryKindOfHit) {
  captureMessages();
  redaction_.hideSecrets({"hunter2-pw"});
  using Header = HitV5::PHitV5MetadataHeader;
  struct Kind {
    Key::PV5EventType type;
    std::string* (*text)(Header&);
  };
  const Kind kinds[] = {
      {Key::ET_EXCEPTION,
       [](Header& h) { return h.mutable_exception_header()->mutable_exception_detail_message(); }},
      {Key::ET_DIRI, [](Header& h) { return h.mutable_diri_header()->mutable_diri_error_message(); }},
      {Key::ET_ROVUDA, [](Header& h) { return h.mutable_rovuda_header()->mutable_rovuda_message(); }},
      {Key::ET_DOZED, [](Header& h) { return h.mutable_dozed_header()->mutable_dozed_message(); }},
  };
  // A text's code units as the serialised pool shows them, brackets left out.
  const auto unitsOf = [](const std::string& text) {
    Json units;
    units.initArray();
    for (char c : text) units.add(Json(static_cast<int>(c)));
    const std::string shown = units.serialize();
    return shown.substr(1, shown.size() - 2);
  };
  // Each kind with a whole text, and with one cut to the header's limit
  // where the secret began.
  const std::string filler(ExceptionHandler::MAX_HEADER_TEXT - 6, 'x');
  const std::pair<std::string, std::string> texts[] = {{"refused hunter2-pw", "refused ********"},
                                                       {filler + "hunter", filler + "********"}};
  for (const Kind& kind : kinds) {
    for (const auto& text : texts) {
      HitV5Details details = fakeHit(kind.type, "()V", "1.0");
      *kind.text(*details.hit()->mutable_public_metadata()->mutable_hit_header()) = text.first;
      Json& entry = (*details.document())["stringPool"].add();
      entry["bytes"].initArray();
      for (char c : std::string("pw=hunter2-pw")) entry["bytes"].add(Json(static_cast<int>(c)));
      sender_->enqueueHit(std::move(details));
    }
  }
  sender_->sendHitsAndStats(nullptr);
  ASSERT_EQ(sent_.size(), 8u);
  for (size_t i = 0; i < sent_.size(); ++i) {
    SCOPED_TRACE(Key::PV5EventType_Name(kinds[i / 2].type));
    EXPECT_EQ(*kinds[i / 2].text(*sent_[i].mutable_public_metadata()->mutable_hit_header()),
              texts[i % 2].second);
    const std::string& document = sent_[i].private_attachments().hit_data().hit_data();
    EXPECT_EQ(document.find(unitsOf("hunter2")), std::string::npos) << document;
    EXPECT_NE(document.find(unitsOf("pw=********")), std::string::npos) << document;
  }
}

TEST_F(HitSenderFixture, AnEmptyQueueStillRunsTheStatistics) {
  captureMessages();
  sender_->sendHitsAndStats(nullptr);
  EXPECT_EQ(events_, std::vector<std::string>{"stats"});
  EXPECT_TRUE(sent_.empty());
}

TEST_F(HitSenderFixture, AFailedTransferIsLoggedWithItsCodeAndLibcurlsWords) {
  ComMessage failed;
  failed.setError(7);
  ComMessage described;
  described.setError(28);
  described.setErrorText("Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds");
  HitV5Sender::hitV5Response(failed);
  HitV5Sender::hitV5Response(described);
  HitV5Sender::hitV5Response(ComMessage());
  EXPECT_EQ(count("HitV5Sender - Failed to send hitV5: 7"), 1);
  EXPECT_EQ(count("HitV5Sender - Failed to send hitV5: 28 (Operation too slow. Less than 1024 bytes/sec "
                  "transferred the "
                  "last 30 seconds)"),
            1);
  EXPECT_EQ(agentLogTexts(services_.capture()).size(), 2u);
}

TEST(HitV5DetailsTransfer, AMoveTakesTheHitAndLeavesTheSourceEmpty) {
  static_assert(
      !std::is_copy_constructible<HitV5Details>::value && !std::is_copy_assignable<HitV5Details>::value,
      "a hit record has one owner");
  HitV5Details source = fakeHit(Key::ET_EXCEPTION, "()V", "3.0");
  HitV5::PHitV5* hit = source.hit();
  HitV5Details taken(std::move(source));
  EXPECT_EQ(taken.hit(), hit);
  EXPECT_NE(taken.document(), nullptr);
  EXPECT_NE(taken.relevantClasses(), nullptr);
  EXPECT_EQ(taken.deploymentName(), "3.0");
  EXPECT_EQ(source.hit(), nullptr);
  EXPECT_EQ(source.document(), nullptr);
  EXPECT_EQ(source.relevantClasses(), nullptr);
  EXPECT_EQ(source.deploymentName(), "3.0");
  HitV5Details assigned;
  assigned = std::move(taken);
  EXPECT_EQ(assigned.hit(), hit);
  EXPECT_EQ(assigned.hit()->public_metadata().request_key().method_desc(), "()V");
  EXPECT_EQ(taken.hit(), nullptr);
}

namespace {

class HitSenderOnLoopback : public HitSenderFixture {
 protected:
  void SetUp() override {
    ostrel_test::clearProxyEnvironment();
    // The message files of this test, in a folder of its own.
    tmpdir_ = std::make_unique<TmpdirRedirect>("hit_sender");
    folder_ = tmpdir_->path();
    collector_.start({});
    AgentConfigurations::fillFromMap({{"kavrin.quenta.collector.url", collector_.baseUrl()}}, true, "");
    AgentAppTestPeer(*app_).setAgentCom(
        std::make_unique<AgentCom>(ZizoDude::ProcessImpl::id(), app_->collectorWiring()));
    ASSERT_TRUE(app_->agentCom()->initializeMessaging());
    app_->agentCom()->setConnected();
  }
  void TearDown() override {
    app_->agentCom()->closeAgentComGracefully(false);
    app_->agentCom()->sender().joinForTests();
    collector_.stop();
    tmpdir_.reset();
  }
  // Sends what is queued and kept, and waits for the sender to be done.
  void sendAndWait() {
    sender_->sendHitsAndStats(nullptr);
    ASSERT_TRUE(app_->agentCom()->sender().waitUntilIdle(20s));
  }
  // The method names of the hits the collector received, in order.
  std::vector<std::string> received() {
    std::vector<std::string> names;
    for (const auto& record : collector_.requests(CollectorRestApi::HITV5))
      names.push_back(record.bodyAs<HitV5::PHitV5>().public_metadata().request_key().method_name());
    return names;
  }
  void enqueueNamed(const std::string& method) { enqueueNamed(*sender_, method); }
  static void enqueueNamed(HitV5Sender& sender, const std::string& method) {
    HitV5Details hit = fakeHit(Key::ET_EXCEPTION, "()V", "1.0");
    hit.hit()->mutable_public_metadata()->mutable_request_key()->set_method_name(method);
    sender.enqueueHit(std::move(hit));
  }
  bool noMessageFiles() const { return std::filesystem::is_empty(folder_); }

  TestCollector::Collector collector_;
  std::string folder_;
  std::unique_ptr<TmpdirRedirect> tmpdir_;
};

}  // namespace

TEST_F(HitSenderOnLoopback, TheCollectorReceivesOneHitPerValidHit) {
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "2.4.1"));
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "", "2.4.1"));
  sender_->enqueueHit(fakeHit(Key::ET_DIRI, "(I)V", ""));
  sender_->sendHitsAndStats(nullptr);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::HITV5, 2, 10s));
  app_->agentCom()->sendMessage(CollectorRestApi::PING, nullptr);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::PING, 1, 10s));
  const auto records = collector_.requests(CollectorRestApi::HITV5);
  ASSERT_EQ(records.size(), 2u);
  Json twin;
  fillFakeDocument(twin);
  const char* const deployments[] = {"2.4.1", ""};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(records[i].decodeFailed);
    const auto hit = records[i].bodyAs<HitV5::PHitV5>();
    EXPECT_TRUE(hit.private_attachments().has_zazovizo_snapshot());
    EXPECT_TRUE(hit.private_attachments().has_zozezuz_snapshot());
    EXPECT_EQ(hit.private_attachments().hit_data().hit_data(), twin.serialize());
    EXPECT_EQ(hit.public_metadata().identifiers().agent_pid(), app_->pid());
    ASSERT_TRUE(hit.public_metadata().identifiers().has_deployment_name());
    EXPECT_EQ(hit.public_metadata().identifiers().deployment_name(), deployments[i]);
  }
  EXPECT_EQ(count("HitV5Sender: Invalid request key - CN: com/acme/Orders MN: handle MD: "), 1);
  EXPECT_EQ(count("HitV5Sender - Failed to send hitV5: 7"), 0);
}

namespace {

struct CollectorTrouble {
  const char* name;
  std::function<void(TestCollector::Collector&, bool on)> set;
  size_t triedWhileDown;  // hit transfers the collector sees while in trouble
  const char* failure;    // the reply handler's line
};
void PrintTo(const CollectorTrouble& c, std::ostream* out) {
  *out << c.name;
}

class HitSenderCollectorTrouble : public HitSenderOnLoopback,
                                  public ::testing::WithParamInterface<CollectorTrouble> {};

}  // namespace

// Hits the collector could not take stay, with their files, and go out with
// the first send after it is back, oldest first; one try per send while it
// is down.
TEST_P(HitSenderCollectorTrouble, KeepsTheHitsUntilItIsBack) {
  const CollectorTrouble& trouble = GetParam();
  trouble.set(collector_, true);
  for (const char* method : {"first", "second", "third"}) enqueueNamed(method);
  sendAndWait();
  EXPECT_EQ(sender_->keptSize(), 3);
  EXPECT_EQ(sender_->queueSize(), 0);
  EXPECT_EQ(sender_->undeliveredHits(), 3);
  EXPECT_EQ(collector_.requests(CollectorRestApi::HITV5).size(), trouble.triedWhileDown);
  EXPECT_EQ(countStarting(trouble.failure), 1);
  EXPECT_FALSE(noMessageFiles());

  // Still down at the next send: one more try, the hits stay.
  enqueueNamed("fourth");
  sendAndWait();
  EXPECT_EQ(sender_->keptSize(), 4);
  EXPECT_EQ(count("HitV5Sender - sending again 3 hits the collector did not take"), 1);

  trouble.set(collector_, false);
  collector_.clearRequests();
  sendAndWait();
  EXPECT_EQ(received(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_EQ(sender_->keptSize(), 0);
  EXPECT_EQ(sender_->undeliveredHits(), 0);
  EXPECT_EQ(sender_->droppedHits(), 0);
  EXPECT_TRUE(noMessageFiles());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HitSenderCollectorTrouble,
    ::testing::Values(
        CollectorTrouble{"AnswersServerErrors",
                         [](TestCollector::Collector& c, bool on) { c.answerEveryRequestWith(on ? 500 : 0); },
                         1, "HitV5Sender - Failed to send hitV5: HTTP 500"},
        CollectorTrouble{"Down", [](TestCollector::Collector& c, bool on) { c.refuseConnections(on); }, 0,
                         "HitV5Sender - Failed to send hitV5: 7 (Failed to connect to "
                         "127.0.0.1 port "}),
    [](const auto& info) { return std::string(info.param.name); });

// While the agent is not connected the hits wait without a transfer, and go
// out once it is registered again.
TEST_F(HitSenderOnLoopback, HitsWaitForTheNextRegistration) {
  app_->agentCom()->reRegister();
  enqueueNamed("before");
  sendAndWait();
  EXPECT_EQ(sender_->keptSize(), 1);
  app_->agentCom()->setConnected();
  enqueueNamed("after");
  sendAndWait();
  EXPECT_EQ(received(), (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(noMessageFiles());
}

// Until the collector accepts the agent's registration the hits wait in the
// queue, neither redacted nor written (the collector's redaction settings
// come with its acceptance), and count as not delivered; the statistics
// still run. Then they go out.
TEST_F(HitSenderOnLoopback, HitsWaitUntilTheAgentIsRegistered) {
  std::atomic<bool> registered{false};
  HitV5Sender gated(redaction_, HitV5Sender::Wiring{&app_->messaging(), app_.get(), &tasks_,
                                                    [&registered] { return registered.load(); }});
  for (const char* method : {"first", "second"}) enqueueNamed(gated, method);
  gated.sendHitsAndStats(nullptr);
  ASSERT_TRUE(app_->agentCom()->sender().waitUntilIdle(20s));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(gated.queueSize(), 2);
  EXPECT_EQ(gated.undeliveredHits(), 2);
  EXPECT_EQ(count("HitV5Sender - holding 2 hits until the collector accepts the agent's registration"), 1);
  EXPECT_EQ(count("HitV5Sender - sendClientMessage called for hitV5"), 0);
  EXPECT_EQ(events_, std::vector<std::string>{"stats"});
  EXPECT_TRUE(noMessageFiles());

  registered = true;
  gated.sendHitsAndStats(nullptr);
  ASSERT_TRUE(app_->agentCom()->sender().waitUntilIdle(20s));
  EXPECT_EQ(received(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(gated.undeliveredHits(), 0);
  EXPECT_EQ(gated.droppedHits(), 0);
}

// A hit in transfer is not delivered until the collector answers.
TEST_F(HitSenderOnLoopback, AHitInTransferIsNotDeliveredYet) {
  collector_.neverAnswer(true);
  enqueueNamed("held");
  sender_->sendHitsAndStats(nullptr);
  ASSERT_TRUE(collector_.waitFor(CollectorRestApi::HITV5, 1, 20s));
  EXPECT_EQ(sender_->queueSize(), 0);
  EXPECT_EQ(sender_->keptSize(), 0);
  EXPECT_EQ(sender_->undeliveredHits(), 1);
  collector_.neverAnswer(false);
  ASSERT_TRUE(app_->agentCom()->sender().waitUntilIdle(20s));
  EXPECT_EQ(sender_->undeliveredHits(), 0);
}

// A hit the collector refuses (4xx) is dropped, not kept; each send reports
// the hits dropped since the one before.
TEST_F(HitSenderOnLoopback, AHitTheCollectorRefusesIsDroppedAndCounted) {
  collector_.setStatus(CollectorRestApi::HITV5, 400);
  enqueueNamed("first");
  enqueueNamed("second");
  sendAndWait();
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(sender_->keptSize(), 0);
  EXPECT_EQ(sender_->undeliveredHits(), 0);
  EXPECT_EQ(sender_->droppedHits(), 2);
  EXPECT_EQ(count("HitV5Sender - hit dropped, the collector refused it: HTTP 400"), 2);
  EXPECT_EQ(count("HitV5Sender - Failed to send hitV5: HTTP 400"), 2);
  EXPECT_TRUE(noMessageFiles());
  // The reports so far: how many, the drops they count, and the last one's
  // total.
  struct Reports {
    int lines = 0;
    int dropped = 0;
    int inAll = 0;
  };
  auto reports = [this] {
    Reports seen;
    for (const std::string& text : agentLogTexts(services_.capture())) {
      int since = 0;
      int all = 0;
      if (std::sscanf(text.c_str(), "HitV5Sender - %d hits dropped since the last report, %d in all", &since,
                      &all) == 2) {
        ++seen.lines;
        seen.dropped += since;
        seen.inAll = all;
      }
    }
    return seen;
  };
  // The refusals come back on the sender's thread, and the send above may
  // have reported the first before the second came: each drop is reported
  // once, by the send after it, and a send with no new drop reports nothing.
  sender_->sendHitsAndStats(nullptr);
  const Reports first = reports();
  EXPECT_GE(first.lines, 1);
  EXPECT_EQ(first.dropped, 2);
  EXPECT_EQ(first.inAll, 2);
  sender_->sendHitsAndStats(nullptr);
  EXPECT_EQ(reports().lines, first.lines);
}

// Kept hits count against the queue's bound: a new hit makes room by
// dropping the oldest kept one; with none kept the new hit is dropped, as
// before.
TEST_F(HitSenderOnLoopback, KeptHitsShareTheBoundAndTheOldestGoesFirst) {
  setQueueLimit("2");
  collector_.refuseConnections(true);
  for (const char* method : {"h1", "h2", "h3"}) enqueueNamed(method);
  sendAndWait();
  ASSERT_EQ(sender_->keptSize(), 3);
  for (const char* method : {"h4", "h5", "h6", "h7"}) enqueueNamed(method);
  EXPECT_EQ(sender_->keptSize(), 0);
  EXPECT_EQ(sender_->queueSize(), 3);
  EXPECT_EQ(sender_->droppedHits(), 4);
  EXPECT_EQ(count(kDropped), 4);
  collector_.refuseConnections(false);
  sendAndWait();
  EXPECT_EQ(received(), (std::vector<std::string>{"h4", "h5", "h6"}));
  EXPECT_TRUE(noMessageFiles());
}

// A hit coming back to a queue that is full already is the oldest: dropped,
// file and all.
TEST_F(HitSenderFixture, AHitComingBackToAFullQueueIsDropped) {
  setQueueLimit("1");
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "1.0"));
  sender_->enqueueHit(fakeHit(Key::ET_EXCEPTION, "()V", "1.0"));
  const ComMessage back = ComMessage::fromProto(HitV5::PHitV5(), CollectorRestApi::HITV5, nullptr);
  HitV5::PHitV5 body;
  body.set_event_type(Key::ET_EXCEPTION);
  const ComMessage kept = ComMessage::fromProto(body, CollectorRestApi::HITV5, nullptr);
  ASSERT_FALSE(kept.dataPath().empty());
  sender_->takeBack(kept);
  EXPECT_EQ(sender_->keptSize(), 0);
  EXPECT_EQ(sender_->queueSize(), 2);
  EXPECT_EQ(sender_->droppedHits(), 1);
  EXPECT_FALSE(std::filesystem::exists(kept.dataPath()));
  EXPECT_EQ(count(kDropped), 1);
}
