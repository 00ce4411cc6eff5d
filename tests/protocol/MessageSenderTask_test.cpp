// The sender thread with a fake transport.
#include "protocol/transport/MessageSenderTask.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/AgentLogLines.h"
#include "platform/LogCapture.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"

namespace fs = std::filesystem;

namespace {

struct SentRecord {
  std::string api;
  bool bodyFilePresent;
};

// Records each transfer; a reply carries a file when `replyBytes` is set.
class RecordingTransport : public MessageTransport {
 public:
  ComMessage send(const ComMessage& message) override {
    std::lock_guard<std::mutex> guard(lock_);
    sent_.push_back({message.api(), !message.dataPath().empty() && fs::exists(message.dataPath())});
    ComMessage reply;
    reply.write("reply", 5);
    replyFiles_.push_back(reply.dataPath());
    return reply;
  }
  std::vector<SentRecord> sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }
  std::vector<std::string> apis() {
    std::vector<std::string> out;
    for (const auto& record : sent()) out.push_back(record.api);
    return out;
  }
  std::vector<std::string> replyFiles() {
    std::lock_guard<std::mutex> guard(lock_);
    return replyFiles_;
  }
  void prepare() override { ++prepares; }
  std::atomic<int> prepares{0};

 private:
  std::mutex lock_;
  std::vector<SentRecord> sent_;
  std::vector<std::string> replyFiles_;
};

class FakeSenderHost : public MessageSenderTask::Host {
 public:
  bool vmDeathStarted() override { return vmDeath; }
  bool isConnected() override { return connected; }
  void workThreadStarted() override { ++started; }
  void workThreadFinished() override { ++finished; }
  std::atomic<bool> vmDeath{false};
  std::atomic<bool> connected{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

std::atomic<int> handledReplies{0};
void countReply(const ComMessage&) {
  ++handledReplies;
}

Agent::PRegisterAgent someBody() {
  Agent::PRegisterAgent body;
  body.set_org_id("org-1");
  return body;
}

class SenderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = std::make_unique<TmpdirRedirect>("sender");
    folder_ = tmpdir_->path();
    handledReplies = 0;
  }
  void TearDown() override { tmpdir_.reset(); }
  ComMessage withBody(const std::string& path, ComMessage::Callback callback = &countReply) {
    return ComMessage::fromProto(someBody(), path, callback);
  }
  bool folderEmpty() const { return fs::is_empty(folder_); }
  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path().string());
    return files;
  }

  TestApplicationServices services_{"SenderTest"};
  RecordingTransport transport_;
  FakeSenderHost host_;
  std::string folder_;
  std::unique_ptr<TmpdirRedirect> tmpdir_;
};

// Stops its sender in the middle of the first transfer.
class StoppingTransport : public MessageTransport {
 public:
  ComMessage send(const ComMessage&) override {
    ++transfers;
    if (sender != nullptr) sender->stop();
    return ComMessage();
  }
  MessageSenderTask* sender = nullptr;
  int transfers = 0;
};

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace

TEST_F(SenderFixture, BeforeConnectedOnlyPingAndRegistrationGoOut) {
  MessageSenderTask sender(&transport_, &host_);
  const ComMessage poll = withBody(CollectorRestApi::PERIODIC_POLL);
  const ComMessage registration = withBody(CollectorRestApi::REGISTER_AGENT);
  const ComMessage hit = withBody(CollectorRestApi::HITV5);
  sender.enqueueMessage(ComMessage::emptyBody(CollectorRestApi::PING, &countReply));
  sender.enqueueMessage(poll);
  sender.enqueueMessage(registration);
  sender.enqueueMessage(hit);
  sender.enqueueMessage(ComMessage());  // a request whose file could not be made
  sender.sendMessages();
  EXPECT_EQ(transport_.apis(), (std::vector<std::string>{"/agent/png", "/agent/ra"}));
  EXPECT_TRUE(transport_.sent()[1].bodyFilePresent);
  EXPECT_EQ(handledReplies.load(), 2);
  // Sent or dropped, every request file and every reply file is gone.
  EXPECT_TRUE(folderEmpty());

  // Connected: everything goes, in queue order, pings included.
  host_.connected = true;
  sender.enqueueMessage(withBody(CollectorRestApi::HITV5));
  sender.enqueueMessage(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  sender.enqueueMessage(ComMessage());
  sender.sendMessages();
  EXPECT_EQ(transport_.apis(),
            (std::vector<std::string>{"/agent/png", "/agent/ra", "/agent/hv5", "/agent/png", ""}));
  EXPECT_TRUE(folderEmpty());
}

// What will never be sent leaves no file: a message refused after stop(),
// the rest of a pass the stop came in, and what is queued when the thread
// ends.
TEST_F(SenderFixture, NothingTheSenderWillNeverSendKeepsItsFile) {
  MessageSenderTask sender(&transport_, &host_);
  host_.connected = true;

  // Stopped during the first transfer of a pass: the rest is not sent.
  StoppingTransport stopping;
  MessageSenderTask stoppedMidPass(&stopping, &host_);
  stopping.sender = &stoppedMidPass;
  stoppedMidPass.enqueueMessage(withBody(CollectorRestApi::HITV5));
  stoppedMidPass.enqueueMessage(withBody(CollectorRestApi::STATS_DATA_COLLECTED));
  stoppedMidPass.enqueueMessage(withBody(CollectorRestApi::HITV5));
  stoppedMidPass.sendMessages();
  EXPECT_EQ(stopping.transfers, 1);
  EXPECT_TRUE(folderEmpty());

  // Queued, then the thread ends at once: the queue's files go.
  sender.enqueueMessage(withBody(CollectorRestApi::HITV5));
  sender.enqueueMessage(withBody(CollectorRestApi::PERIODIC_POLL));
  sender.stop();
  const ComMessage late = withBody(CollectorRestApi::HITV5);
  sender.enqueueMessage(late);
  EXPECT_FALSE(fs::exists(late.dataPath()));
  sender.run();
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_TRUE(folderEmpty());
  EXPECT_TRUE(agentLogTexts(services_.capture()).empty());
}

namespace {

std::atomic<int> throwKind{0};
void throwingReply(const ComMessage&) {
  switch (throwKind.load()) {
    case 0:
      throw std::runtime_error("bad reply");
    case 1:
      throw Poco::DataFormatException("torn reply");
    default:
      throw 42;
  }
}

struct ThrowCase {
  const char* name;
  int kind;
  const char* line;
};
void PrintTo(const ThrowCase& c, std::ostream* out) {
  *out << c.name;
}

class SenderThrowingHandler : public SenderFixture, public ::testing::WithParamInterface<ThrowCase> {};

}  // namespace

// A reply handler that throws ends its pass; what was queued behind it in
// that pass is sent in the next one, in order, with its files.
TEST_P(SenderThrowingHandler, KeepsTheRestOfThePassQueued) {
  throwKind = GetParam().kind;
  host_.connected = true;
  MessageSenderTask sender(&transport_, &host_);
  sender.enqueueMessage(withBody(CollectorRestApi::STATS_DATA_COLLECTED, &throwingReply));
  sender.enqueueMessage(withBody(CollectorRestApi::HITV5));
  sender.enqueueMessage(withBody(CollectorRestApi::AGENT_MEMORY_STATS));
  sender.start();
  ASSERT_TRUE(waitUntil([&] { return transport_.sent().size() >= 3; }));
  sender.stop();
  sender.joinForTests();

  const auto sent = transport_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(transport_.apis(), (std::vector<std::string>{"/agent/sdc", "/agent/hv5", "/agent/ams"}));
  EXPECT_TRUE(sent[1].bodyFilePresent);
  EXPECT_TRUE(sent[2].bodyFilePresent);
  EXPECT_EQ(handledReplies.load(), 2);
  EXPECT_EQ(agentLogTexts(services_.capture()), std::vector<std::string>{GetParam().line});
  EXPECT_EQ(host_.finished.load(), 1);
  // The faulty reply's files went too.
  EXPECT_TRUE(folderEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Throws, SenderThrowingHandler,
    ::testing::Values(ThrowCase{"Standard", 0, "MessageSenderTask::runTask failed. Reason: bad reply"},
                      ThrowCase{"Poco", 1,
                                "MessageSenderTask::runTask failed. Reason: Bad data format: torn reply"},
                      ThrowCase{"Other", 2, "MessageSenderTask::runTask failed. Reason: Unknown."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderFixture, ThreadWakesForWorkReportsItsEndOnceAndIsNotStartedAtVmDeath) {
  MessageSenderTask sender(&transport_, &host_);
  sender.start();
  sender.start();  // a second start is refused
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sender.enqueueMessage(ComMessage::emptyBody(CollectorRestApi::PING, &countReply));
  ASSERT_TRUE(waitUntil([&] { return handledReplies.load() == 1; }));
  sender.stop();
  sender.joinForTests();
  EXPECT_EQ(host_.started.load(), 1);
  EXPECT_EQ(host_.finished.load(), 1);

  FakeSenderHost dying;
  dying.vmDeath = true;
  MessageSenderTask late(&transport_, &dying);
  late.start();
  late.stop();
  late.joinForTests();
  EXPECT_EQ(dying.started.load(), 0);
  EXPECT_EQ(dying.finished.load(), 0);
}

// The transport is made ready when the thread starts, with nothing queued
// yet, and only then.
TEST_F(SenderFixture, TheTransportIsPreparedOnceWhenTheThreadStarts) {
  MessageSenderTask sender(&transport_, &host_);
  EXPECT_EQ(transport_.prepares.load(), 0);
  sender.start();
  ASSERT_TRUE(waitUntil([&] { return transport_.prepares.load() == 1; }));
  EXPECT_TRUE(transport_.sent().empty());
  sender.enqueueMessage(ComMessage::emptyBody(CollectorRestApi::PING, &countReply));
  sender.enqueueMessage(ComMessage::emptyBody(CollectorRestApi::PING, &countReply));
  ASSERT_TRUE(waitUntil([&] { return handledReplies.load() == 2; }));
  sender.stop();
  sender.joinForTests();
  EXPECT_EQ(transport_.prepares.load(), 1);
}

namespace {

// Holds every transfer until the gate opens; says when one is waiting. A
// cancel opens it, and the transfers then fail as libcurl's do when
// cancelled, unless `cutOnCancel` is false: a transfer that still moves,
// which the cancel lets end on its own.
class GatedTransport : public MessageTransport {
 public:
  explicit GatedTransport(bool cutOnCancel = true) : cutOnCancel_(cutOnCancel) {}
  ComMessage send(const ComMessage& message) override {
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    inTransfer_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
    inTransfer_ = false;
    apis_.push_back(message.api());
    ComMessage reply;
    if (cancelled_ && cutOnCancel_) reply.setError(MessageTransport::CANCELLED);
    return reply;
  }
  bool cancel() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      cancelled_ = true;
      open_ = true;
    }
    changed_.notify_all();
    std::lock_guard<std::mutex> guard(lock_);
    return inTransfer_;
  }
  void awaitTransfer() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return waiting_ > 0; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<std::string> apis() {
    std::lock_guard<std::mutex> guard(lock_);
    return apis_;
  }

 private:
  const bool cutOnCancel_;
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
  bool inTransfer_ = false;
  bool cancelled_ = false;
  std::vector<std::string> apis_;
};

}  // namespace

// Stopping cancels the transfer under way: standing still, it ends as a
// failed transfer, its reply handler sees that, and the sender says it cut
// one; still moving, it ends on its own, delivered. Either way the thread
// ends, which a wait for its end sees. With no transfer under way there is
// nothing to cancel.
TEST_F(SenderFixture, StopCancelsTheTransferUnderWayAndTheThreadEnds) {
  constexpr auto kLong = std::chrono::minutes(10);
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "standing still" : "still moving");
    GatedTransport gated(cut);
    host_.connected = true;
    host_.finished = 0;
    MessageSenderTask sender(&gated, &host_);
    EXPECT_TRUE(sender.waitUntilEnded(kLong));  // never started
    std::atomic<int> replyError{-1};
    sender.enqueueMessage(
        withBody(CollectorRestApi::HITV5, [&](const ComMessage& reply) { replyError = reply.error(); }));
    sender.enqueueMessage(withBody(CollectorRestApi::STATS_DATA_COLLECTED));
    sender.start();
    gated.awaitTransfer();
    EXPECT_FALSE(sender.waitUntilEnded(std::chrono::milliseconds(50)));  // held in its transfer
    EXPECT_TRUE(sender.stop());
    EXPECT_TRUE(sender.waitUntilEnded(kLong));
    EXPECT_EQ(replyError.load(), cut ? MessageTransport::CANCELLED : 0);
    EXPECT_EQ(sender.cutATransfer(), cut);
    EXPECT_EQ(gated.apis(), std::vector<std::string>{"/agent/hv5"});
    EXPECT_EQ(host_.finished.load(), 1);
    EXPECT_FALSE(sender.stop());
    sender.joinForTests();
    EXPECT_TRUE(folderEmpty());
  }
}

// The shutdown drain: a wait for the sender to go idle ends when the last
// transfer and its reply handler are done, not before (the wait would
// otherwise see the queue emptied into the pass), and at once when no
// thread runs that could send. The limits are ten minutes: a wait that
// sat them out would show as a hung test, not as a slow one.
TEST_F(SenderFixture, IdleWaitEndsWhenTheLastTransferIsDoneOrNoThreadRuns) {
  constexpr auto kLong = std::chrono::minutes(10);
  GatedTransport gated;
  host_.connected = true;
  MessageSenderTask sender(&gated, &host_);
  const ComMessage queued = withBody(CollectorRestApi::HITV5);
  sender.enqueueMessage(queued);
  EXPECT_FALSE(sender.waitUntilIdle(kLong));  // not started: nothing will send it

  sender.start();
  gated.awaitTransfer();
  std::atomic<int> waitResult{-1};
  std::thread waiter([&] { waitResult = sender.waitUntilIdle(kLong) ? 1 : 0; });
  sender.enqueueMessage(withBody(CollectorRestApi::STATS_DATA_COLLECTED));
  gated.open();
  waiter.join();
  EXPECT_EQ(waitResult.load(), 1);
  // Both transfers and their reply handlers ran before the wait ended.
  EXPECT_EQ(gated.apis(), (std::vector<std::string>{"/agent/hv5", "/agent/sdc"}));
  EXPECT_EQ(handledReplies.load(), 2);
  EXPECT_TRUE(sender.waitUntilIdle(kLong));  // idle already

  sender.stop();
  sender.joinForTests();
  EXPECT_FALSE(sender.waitUntilIdle(kLong));  // ended
  EXPECT_TRUE(folderEmpty());
}

namespace {

// Answers each transfer with the next scripted result (a transfer error, or
// an HTTP status), then with 200; records what it was given.
class ScriptedTransport : public MessageTransport {
 public:
  struct Result {
    int error;
    int status;
  };
  ComMessage send(const ComMessage& message) override {
    sent.push_back({message.api(), !message.dataPath().empty() && fs::exists(message.dataPath())});
    const Result result = sent.size() <= results.size() ? results[sent.size() - 1] : Result{0, 200};
    ComMessage reply;
    reply.setError(result.error);
    if (result.error == 0) reply.setHttpStatus(result.status);
    return reply;
  }
  std::vector<Result> results;
  std::vector<SentRecord> sent;
};

// What the sender hands back; each request taken back keeps its file.
class RecordingRetainer : public ComMessage::Retainer {
 public:
  void takeBack(const ComMessage& request) override { taken.push_back(request); }
  void refused(const ComMessage& request, int httpStatus) override {
    refusals.push_back(httpStatus);
    refusedWithFile.push_back(fs::exists(request.dataPath()));
  }
  void delivered(const ComMessage& request) override {
    ++deliveries;
    deliveredWithFile.push_back(fs::exists(request.dataPath()));
  }
  bool tryNow() const override { return worthTrying; }
  bool worthTrying = true;
  std::vector<ComMessage> taken;
  std::vector<int> refusals;
  std::vector<bool> refusedWithFile;
  int deliveries = 0;
  std::vector<bool> deliveredWithFile;
};

struct DeliveryCase {
  const char* name;
  int error;
  int status;
  bool takenBack;
  int refusedWith;  // 0: not refused
};
void PrintTo(const DeliveryCase& c, std::ostream* out) {
  *out << c.name;
}

class SenderRetainedDelivery : public SenderFixture, public ::testing::WithParamInterface<DeliveryCase> {};

}  // namespace

// A retained request that was not delivered goes back to its retainer with
// its file; one the collector refused (4xx) is reported and removed; one it
// took is reported as delivered and removed. Each hears of one outcome.
TEST_P(SenderRetainedDelivery, EndsAtItsRetainerOrIsRemoved) {
  const DeliveryCase& c = GetParam();
  ScriptedTransport transport;
  transport.results = {{c.error, c.status}};
  RecordingRetainer retainer;
  host_.connected = true;
  MessageSenderTask sender(&transport, &host_);
  ComMessage hit = withBody(CollectorRestApi::HITV5);
  hit.setRetainer(&retainer);
  sender.enqueueMessage(hit);
  sender.sendMessages();
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(handledReplies.load(), 1);
  ASSERT_EQ(retainer.taken.size(), c.takenBack ? 1u : 0u);
  if (c.takenBack) {
    EXPECT_EQ(retainer.taken[0].dataPath(), hit.dataPath());
    EXPECT_TRUE(fs::exists(hit.dataPath()));
    hit.cleanup();
  }
  EXPECT_EQ(retainer.refusals, c.refusedWith != 0 ? std::vector<int>{c.refusedWith} : std::vector<int>{});
  // A refused request's file is still there while its retainer hears of it.
  EXPECT_EQ(retainer.refusedWithFile, c.refusedWith != 0 ? std::vector<bool>{true} : std::vector<bool>{});
  const bool delivered = !c.takenBack && c.refusedWith == 0;
  EXPECT_EQ(retainer.deliveries, delivered ? 1 : 0);
  EXPECT_EQ(retainer.deliveredWithFile, delivered ? std::vector<bool>{true} : std::vector<bool>{});
  EXPECT_TRUE(folderEmpty());
}

// A reply cut off for its size.
constexpr int kReplyOverBound = MessageTransport::REPLY_OVER_BOUND;

INSTANTIATE_TEST_SUITE_P(Outcomes, SenderRetainedDelivery,
                         ::testing::Values(DeliveryCase{"CouldNotConnect", 7, 0, true, 0},
                                           DeliveryCase{"TimedOut", 28, 0, true, 0},
                                           DeliveryCase{"ServerError", 0, 500, true, 0},
                                           DeliveryCase{"Unavailable", 0, 503, true, 0},
                                           DeliveryCase{"OverTheBound", kReplyOverBound, 0, true, 0},
                                           DeliveryCase{"BadRequest", 0, 400, false, 400},
                                           DeliveryCase{"NotFound", 0, 404, false, 404},
                                           DeliveryCase{"Taken", 0, 200, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A retained request goes back untried when its retainer says it is not
// worth a try now, and while not Connected; the other requests are sent
// then, or dropped while not Connected.
TEST_F(SenderFixture, RetainedRequestsGoBackUntriedWhenTheRetainerWaits) {
  ScriptedTransport transport;
  RecordingRetainer retainer;
  host_.connected = true;
  MessageSenderTask sender(&transport, &host_);
  auto retained = [&] {
    ComMessage hit = withBody(CollectorRestApi::HITV5);
    hit.setRetainer(&retainer);
    return hit;
  };
  retainer.worthTrying = false;
  sender.enqueueMessage(retained());
  sender.enqueueMessage(withBody(CollectorRestApi::STATS_DATA_COLLECTED));
  sender.enqueueMessage(retained());
  sender.sendMessages();
  ASSERT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(transport.sent[0].api, "/agent/sdc");
  ASSERT_EQ(retainer.taken.size(), 2u);

  // Worth a try again: sent, and their files go.
  retainer.worthTrying = true;
  for (const ComMessage& hit : retainer.taken) sender.enqueueMessage(hit);
  retainer.taken.clear();
  sender.sendMessages();
  EXPECT_EQ(transport.sent.size(), 3u);
  EXPECT_TRUE(retainer.taken.empty());
  EXPECT_TRUE(folderEmpty());

  host_.connected = false;
  sender.enqueueMessage(retained());
  sender.enqueueMessage(withBody(CollectorRestApi::HITV5));
  sender.sendMessages();
  EXPECT_EQ(transport.sent.size(), 3u);
  ASSERT_EQ(retainer.taken.size(), 1u);
  EXPECT_EQ(filesInFolder(), std::vector<std::string>{retainer.taken[0].dataPath()});
  retainer.taken[0].cleanup();
}
