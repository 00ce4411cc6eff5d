// What the application reads from hit capture through its modules: the
// exception counters of the diagnostics pass, the worker's time-out scan,
// and no hit managers when no hit capture is wired.
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/AgentConfigurations.h"
#include "core/app/AgentApp.h"
#include "core/app/AgentModules.h"
#include "core/collector/AgentCom.h"
#include "core/collector/CollectorTasks.h"
#include "core/tasks/WorkerTasks.h"
#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/transport/MessageTransport.h"

namespace {

class CountingModules : public AgentModules {
 public:
  void handleTimedOutActiveV5Hits() override { ++scans; }
  static inline int scans = 0;
  void exceptionThrownCount(long long* total, long long* native) override {
    if (total != nullptr) *total = 1234567890123LL;
    if (native != nullptr) *native = 17;
  }
};

// The application's own lines go to the "ApplicationStartup" logger.
class HitWiringFixture : public ::testing::Test {
 protected:
  HitWiringFixture() {
    startup_.setLevel(Poco::Message::PRIO_INFORMATION);
    startup_.setChannel(capture_);
    AgentConfigurations::clear();
  }
  ~HitWiringFixture() override {
    AgentModules::installFactory(nullptr);
    startup_.setChannel(nullptr);
    AgentConfigurations::clear();
  }
  std::string lastLine() const {
    const auto texts = capture_->texts();
    if (texts.empty()) return "";
    const std::string& text = texts.back();
    const auto end = text.find("] ");
    return end == std::string::npos ? text : text.substr(end + 2);
  }

  Poco::Logger& startup_ = Poco::Logger::get("ApplicationStartup");
  Poco::AutoPtr<CaptureChannel> capture_{new CaptureChannel()};
};

TEST_F(HitWiringFixture, DiagnosticsEndWithTheExceptionCounters) {
  AgentModules::installFactory(
      [](AgentApp&) { return std::unique_ptr<AgentModules>(new CountingModules()); });
  AgentApp app;
  app.diagnose(nullptr);
  EXPECT_EQ(lastLine(), "DIAG: TE: 1234567890123 NE: 17");
}

TEST_F(HitWiringFixture, TheWorkersCleanUpScansForTimedOutHits) {
  AgentModules::installFactory(
      [](AgentApp&) { return std::unique_ptr<AgentModules>(new CountingModules()); });
  AgentApp app;
  CountingModules::scans = 0;
  WorkerTasks(app).dropTimedOutHits();
  EXPECT_EQ(CountingModules::scans, 1);
}

// The worker's statistics row reaches the modules; without hit capture the
// statistics report still goes out.
class CountingTasks : public CollectorTasks {
 public:
  void sendStats(Zor::Context*) override { ++reports; }
  int reports = 0;
};

class SendingModules : public AgentModules {
 public:
  void sendHitsAndStats(Zor::Context*) override { ++sends; }
  static inline int sends = 0;
};

TEST_F(HitWiringFixture, TheWorkersStatisticsRowSendsHitsAndStatistics) {
  AgentModules::installFactory([](AgentApp&) { return std::unique_ptr<AgentModules>(new SendingModules()); });
  AgentApp app;
  SendingModules::sends = 0;
  WorkerTasks(app).sendHitsAndStats(nullptr);
  EXPECT_EQ(SendingModules::sends, 1);
}

// VM death's final flush: once registered, the hits accepted since the
// worker last sent and the last statistics go out before the connection
// closes; unregistered, there is no one to send them to.
TEST_F(HitWiringFixture, VmDeathSendsTheLastHitsAndStatisticsWhenRegistered) {
  AgentModules::installFactory([](AgentApp&) { return std::unique_ptr<AgentModules>(new SendingModules()); });
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "not registered");
    AgentApp app;
    app.setAgentCom(std::make_unique<AgentCom>(ZizoDude::ProcessImpl::id()));
    if (registered) app.setAgentRegistered();
    SendingModules::sends = 0;
    app.vmDeath(nullptr);
    EXPECT_EQ(SendingModules::sends, registered ? 1 : 0);
    EXPECT_TRUE(app.agentCom()->sender().stopped());
  }
}

// Records the paths it is given; the class bytes' transfer takes a while,
// as a large one does on a loaded machine.
class SlowClassTransport : public MessageTransport {
 public:
  ComMessage send(const ComMessage& message) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      started.push_back(message.api());
    }
    changed.notify_all();
    if (message.api() == CollectorRestApi::SEEN_CLASS_IN_FILTER) std::this_thread::sleep_for(kClassTransfer);
    return ComMessage();
  }
  // Until the sender took the `n`th class message off its queue.
  bool waitForClassTransfer(int n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [this, n] {
      int seen = 0;
      for (const std::string& path : started) seen += path == CollectorRestApi::SEEN_CLASS_IN_FILTER ? 1 : 0;
      return seen >= n;
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  }

  static constexpr std::chrono::milliseconds kClassTransfer{300};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> started;
};

// The final flush after a worker that kept VM death waiting past the grace
// time (standing in here: the class flush outlasts it): the class bytes
// are on their way when the last hit is queued behind them.
class LateFlushModules : public AgentModules {
 public:
  explicit LateFlushModules(AgentApp& app) : app_(app) {}
  void flushClasses(Zor::Context*, bool) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    app_.sendClientMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);
  }
  void sendHitsAndStats(Zor::Context*) override {
    // The registration sent the first one.
    if (!transport->waitForClassTransfer(2)) return;
    Agent::PRegisterAgent body;
    body.set_org_id("org");
    app_.sendClientMessage(body, CollectorRestApi::HITV5, nullptr);
  }
  static inline SlowClassTransport* transport = nullptr;

 private:
  AgentApp& app_;
};

// A hit queued by the final flush is delivered even when waiting for the
// worker used up the grace time: the sender is not stopped with it queued.
TEST_F(HitWiringFixture, VmDeathDeliversTheLastHitAfterALateWorker) {
  AgentConfigurations::fillFromMap({{"kavrin.quenta.shutdown.gracetime", "1"}}, true, "");
  AgentModules::installFactory(
      [](AgentApp& app) { return std::unique_ptr<AgentModules>(new LateFlushModules(app)); });
  SlowClassTransport transport;
  LateFlushModules::transport = &transport;
  {
    AgentApp app;
    app.setAgentCom(std::make_unique<AgentCom>(ZizoDude::ProcessImpl::id()));
    app.agentCom()->setTransportForTests(&transport);
    app.agentCom()->setConnected();
    app.agentCom()->sender().start();
    app.setAgentRegistered();
    app.vmDeath(nullptr);
    EXPECT_TRUE(app.agentCom()->sender().stopped());
    app.agentCom()->sender().joinForTests();
  }
  LateFlushModules::transport = nullptr;
  // The registration's own messages come first.
  const std::vector<std::string> paths = transport.paths();
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()),
            (std::vector<std::string>{CollectorRestApi::SEEN_CLASS_IN_FILTER, CollectorRestApi::HITV5}));
}

TEST_F(HitWiringFixture, WithoutHitCaptureTheStatisticsRowSendsTheReportOnly) {
  CountingTasks tasks;
  CollectorTasks::install(&tasks);
  {
    AgentApp app;
    WorkerTasks(app).sendHitsAndStats(nullptr);
  }
  CollectorTasks::install(nullptr);
  EXPECT_EQ(tasks.reports, 1);
}

TEST_F(HitWiringFixture, WithoutHitCaptureNothingIsCountedAndThereAreNoManagers) {
  AgentApp app;
  app.diagnose(nullptr);
  EXPECT_EQ(lastLine(), "DIAG: TE: 0 NE: 0");
  EXPECT_EQ(app.hitManager(), nullptr);
  EXPECT_EQ(app.recordingStateManager(), nullptr);
}

}  // namespace
