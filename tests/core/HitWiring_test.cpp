// What the application reads from hit capture through its modules: the
// exception counters of the diagnostics pass, the worker's time-out scan,
// and no hit managers when no hit capture is wired.
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <memory>
#include <string>

#include "config/AgentConfigurations.h"
#include "core/AgentApp.h"
#include "core/AgentCom.h"
#include "core/AgentModules.h"
#include "core/CollectorTasks.h"
#include "core/RUvoThread.h"
#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"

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
  RUvoThread::defaultEnvironment(&app.getRUvo())->dropTimedOutHits();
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
  RUvoThread::defaultEnvironment(&app.getRUvo())->sendHitsAndStats(nullptr);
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

TEST_F(HitWiringFixture, WithoutHitCaptureTheStatisticsRowSendsTheReportOnly) {
  CountingTasks tasks;
  CollectorTasks::install(&tasks);
  {
    AgentApp app;
    RUvoThread::defaultEnvironment(&app.getRUvo())->sendHitsAndStats(nullptr);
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
