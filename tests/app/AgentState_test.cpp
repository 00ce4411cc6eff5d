// The application's state: user code and the mandatory settings in either
// order, final dormancy, the main thread's wait for the registration, and
// VM death with its lock and its wait for the agent threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/AgentApp.h"
#include "app/AgentAppTestPeer.h"
#include "app/events/AgentCallbacks.h"
#include "app/events/AgentEntryGuard.h"
#include "classfile/Arena.h"
#include "config/AgentConfigParams.h"
#include "config/AgentSettings.h"
#include "core/HibernateManager.h"
#include "jvm/ClassBytes.h"
#include "jvm/VMInstance.h"
#include "platform/LogCapture.h"

namespace {

struct AgentStateFixture : ::testing::Test {
  void SetUp() override {
    logger_.setLevel(Poco::Message::PRIO_INFORMATION);
    logger_.setChannel(capture_);
    // The guard's error lines reach the agent log through the JVM layer's
    // log callback, as the start-up sets it.
    Zor::VM::Instance::inst()->registerLogCallback(AgentCallbacks::instance());
  }
  void TearDown() override {
    Zor::VM::Instance::inst()->registerLogCallback(nullptr);
    logger_.setChannel(nullptr);
  }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const std::string& text : capture_->texts()) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  Poco::Logger& logger_ = Poco::Logger::get("ApplicationStartup");
  Poco::AutoPtr<CaptureChannel> capture_{new CaptureChannel()};
  AgentApp app_;
};

TEST_F(AgentStateFixture, UserCodeAndSettingsInEitherOrderEnableOnce) {
  struct Order {
    const char* name;
    bool userCodeFirst;
  };
  for (const Order& order : {Order{"user code first", true}, Order{"settings first", false}}) {
    SCOPED_TRACE(order.name);
    AgentApp app;
    const size_t enabledBefore = count("Agent is enabled");
    const size_t settingsBefore = count("Agent's mandatory settings initialized!");
    if (order.userCodeFirst) {
      app.setClassInFilterFound(false);
      EXPECT_EQ(app.state(), AgentState::WaitingForSettings);
      app.settingsInitialized();
    } else {
      app.settingsInitialized();
      EXPECT_EQ(app.state(), AgentState::Initial);
      app.setClassInFilterFound(false);
    }
    EXPECT_EQ(app.state(), AgentState::Enabled);
    // Later notices change nothing.
    app.setClassInFilterFound(false);
    app.settingsInitialized();
    app.setClassInFilterFound(true);
    EXPECT_EQ(app.state(), AgentState::Enabled);
    EXPECT_EQ(count("Agent is enabled") - enabledBefore, 1u);
    EXPECT_EQ(count("Agent's mandatory settings initialized!") - settingsBefore, 1u);
    EXPECT_TRUE(app.isAgentValid());
  }
}

TEST_F(AgentStateFixture, DormancyIsFinal) {
  app_.setState(AgentState::Dormant);
  app_.setState(AgentState::Enabled);
  app_.settingsInitialized();
  app_.setClassInFilterFound(false);
  EXPECT_EQ(app_.state(), AgentState::Dormant);
  app_.vmDeath(nullptr);
  EXPECT_EQ(app_.state(), AgentState::Dormant);
  EXPECT_EQ(count("Agent is enabled"), 0u);
  // Every entry returns at once.
  bool ran = false;
  AgentEntryGuard::run("Test", [&](AgentApp&) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST_F(AgentStateFixture, JavaSideInitialisationRunsOnceAndAFailureIsNotRetried) {
  struct Case {
    const char* name;
    const char* failure;  // empty: every manager succeeds
  };
  for (const Case& c : {Case{"success", ""}, Case{"metric manager", "Metric manager problem. Dormant."},
                        Case{"log face", "Problem with rt_sup. Agent logface problem. Dormant."}}) {
    SCOPED_TRACE(c.name);
    AgentApp app;
    int setups = 0;
    AgentAppTestPeer(app).replaceJavaSideSetup([&](Zor::Context*) {
      ++setups;
      return std::string(c.failure);
    });
    const bool ok = *c.failure == '\0';
    EXPECT_EQ(app.initJavaInternalUtil(nullptr), ok);
    EXPECT_EQ(app.initJavaInternalUtil(nullptr), ok);
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(app.state(), ok ? AgentState::Initial : AgentState::Dormant);
    if (!ok) {
      EXPECT_EQ(count(c.failure), 1u);
    }
  }
}

TEST_F(AgentStateFixture, AFailedAgentContextSetUpMakesTheAgentDormantOnlyWhileItsSwitchIsOn) {
  const char kFailure[] = "Problem with rt_sup. Agent context problem. Dormant.";
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "contexts on" : "contexts off");
    // The settings outlive the application that reads them.
    AgentSettings defaults{nullptr, 0};
    AgentSettings local{&defaults, 1};
    // Without a JVM the agent context manager cannot set up its Java side;
    // the metric registry and the log-site manager before it answer here.
    AgentApp app;
    AgentAppTestPeer(app).replaceStartupStep(AgentApp::StartupStep::Metrics, [] { return true; });
    AgentAppTestPeer(app).replaceStartupStep(AgentApp::StartupStep::LogSites, [] { return true; });
    if (!on) local.parseArgument(AgentConfigParams::MAA_KILL_AGENT_CONTEXT, "");
    ASSERT_EQ(local.keepAgentContextEnabled(), on);
    AgentAppTestPeer(app).setSettings(&local);
    const size_t before = count(kFailure);
    EXPECT_EQ(app.initJavaInternalUtil(nullptr), !on);
    EXPECT_EQ(count(kFailure) - before, on ? 1u : 0u);
    EXPECT_EQ(app.state(), on ? AgentState::Dormant : AgentState::Initial);
  }
}

TEST_F(AgentStateFixture, AFailedMetricOrLogSiteSetUpMakesTheAgentDormant) {
  struct Case {
    bool failMetrics;
    bool logSites;
    const char* failure;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, "Metric manager problem. Dormant.", {"metrics"}},
      {false, true, "Problem with rt_sup. Agent logface problem. Dormant.", {"metrics", "log sites"}},
      {false, false, nullptr, {"metrics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure != nullptr ? c.failure : "log sites off");
    AgentSettings defaults{nullptr, 0};
    AgentSettings local{&defaults, 1};
    // Log sites are on by default; the key that stops the run-time
    // instrumentations stops them too.
    if (!c.logSites) local.parseArgument(AgentConfigParams::MAA_KILL_DYN_INSTRUMENTATION_PC, "");
    ASSERT_EQ(local.keepLogFaceEnabled(), c.logSites);
    // The agent context comes after them and needs a JVM (its own test).
    local.parseArgument(AgentConfigParams::MAA_KILL_AGENT_CONTEXT, "");
    AgentApp app;
    // The registry and the log-site manager, which need a JVM, answer here.
    std::vector<std::string> calls;
    AgentAppTestPeer(app).replaceStartupStep(AgentApp::StartupStep::Metrics, [&calls, &c] {
      calls.push_back("metrics");
      return !c.failMetrics;
    });
    AgentAppTestPeer(app).replaceStartupStep(AgentApp::StartupStep::LogSites, [&calls] {
      calls.push_back("log sites");
      return false;
    });
    AgentAppTestPeer(app).setSettings(&local);
    const size_t before = c.failure != nullptr ? count(c.failure) : 0;
    EXPECT_EQ(app.initJavaInternalUtil(nullptr), c.failure == nullptr);
    EXPECT_EQ(calls, c.calls);
    if (c.failure != nullptr) {
      EXPECT_EQ(count(c.failure) - before, 1u);
    }
    EXPECT_EQ(app.state(), c.failure != nullptr ? AgentState::Dormant : AgentState::Initial);
  }
}

TEST_F(AgentStateFixture, MainThreadWaitsForTheRegistrationOnlyUntilItsLimit) {
  // Unregistered: the wait ends by itself and the start goes on.
  EXPECT_FALSE(app_.registration().waitForRegistration());
  // A registration while the main thread waits ends the wait with success.
  std::promise<void> waiting;
  std::future<bool> registered = std::async(std::launch::async, [&] {
    waiting.set_value();
    return app_.registration().waitForRegistration();
  });
  waiting.get_future().wait();
  app_.registration().setAgentRegistered();
  EXPECT_TRUE(registered.get());
  EXPECT_TRUE(app_.registration().agentRegistered());
  // Registered already: no wait at all.
  EXPECT_TRUE(app_.registration().waitForRegistration());
}

TEST_F(AgentStateFixture, VmDeathKeepsTheLockAndReportsMissingThreads) {
  bool ran = false;
  AgentEntryGuard::run("Before", [&](AgentApp&) { ran = true; });
  EXPECT_TRUE(ran);

  // Watchdog, sender and worker started; the worker never reports.
  for (int i = 0; i < AgentApp::WORKER_THREADS_COUNT; ++i) app_.workThreadStarted();
  app_.workThreadFinished();
  app_.workThreadFinished();
  app_.vmDeath(nullptr);
  EXPECT_EQ(app_.state(), AgentState::VmDeath);
  EXPECT_TRUE(app_.vmDeathStarted());
  EXPECT_EQ(count("Work of worker threads was interrupted"), 1u);
  EXPECT_EQ(count("VM Death finished"), 1u);
  EXPECT_EQ(count("Failed to acquire the lock"), 0u);

  // From now on every guarded entry skips its work, silently.
  ran = false;
  AgentEntryGuard::run("After", [&](AgentApp&) { ran = true; });
  EXPECT_FALSE(ran);
  // The VM-death entry takes no lock.
  AgentEntryGuard::run(
      "VMDeath", [&](AgentApp&) { ran = true; }, false);
  EXPECT_TRUE(ran);
}

// The wait ends at its deadline only, with the warning: no warning means
// VM death did not wait for a thread that cannot report.
TEST_F(AgentStateFixture, VmDeathWaitsOnlyForTheThreadsThatStarted) {
  struct Case {
    const char* name;
    int started;
    int finished;
  };
  for (const Case& c :
       {Case{"dormant before the connection: no thread", 0, 0},
        Case{"watchdog and sender, no worker yet", 2, 2},
        Case{"every agent thread", AgentApp::WORKER_THREADS_COUNT, AgentApp::WORKER_THREADS_COUNT},
        Case{"more start reports than agent threads", 5, 3}}) {
    SCOPED_TRACE(c.name);
    AgentApp app;
    const size_t before = count("VM Death finished");
    for (int i = 0; i < c.started; ++i) app.workThreadStarted();
    for (int i = 0; i < c.finished; ++i) app.workThreadFinished();
    EXPECT_LE(AgentAppTestPeer(app).startedThreads(), AgentApp::WORKER_THREADS_COUNT);
    app.vmDeath(nullptr);
    EXPECT_EQ(count("Work of worker threads was interrupted"), 0u);
    EXPECT_EQ(count("VM Death finished") - before, 1u);
  }
}

// The memory kept for the next class models goes back at VM death: no class
// is rewritten after it.
TEST_F(AgentStateFixture, VmDeathGivesTheMemoryKeptForClassModelsBack) {
  {
    RUD::Arena classMemory;
    classMemory.allocate(100, 8);
  }
  ASSERT_GT(RUD::Arena::keptBytes(), 0u);
  app_.vmDeath(nullptr);
  EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
}

TEST_F(AgentStateFixture, VmDeathGivesTheWrittenClassesSpareBuffersBack) {
  {
    Zor::ClassBytes bytes(nullptr, 0, nullptr, nullptr, nullptr);
    bytes = std::vector<Zor::ClassBytes::u8>(100, 1);
  }
  ASSERT_GT(Zor::ClassBytes::spareBytes(), 0u);
  app_.vmDeath(nullptr);
  EXPECT_EQ(Zor::ClassBytes::spareBytes(), 0u);
}

// The library's unload makes the agent dormant after VM death: by then the
// VM is no longer live and the worker is ending, so no hibernation is
// requested (the worker's last line would report a step of one).
TEST_F(AgentStateFixture, DormancyAfterVmDeathRequestsNoHibernation) {
  app_.vmStarted();
  AgentAppTestPeer(app_).setVmLive(true);
  app_.vmDeath(nullptr);
  EXPECT_FALSE(app_.isVmLive());
  app_.cleanup();
  EXPECT_EQ(app_.state(), AgentState::Dormant);
  EXPECT_EQ(app_.hibernateManager().state(), HibernateManager::None);
}

TEST_F(AgentStateFixture, AnEscapingExceptionBecomesOneErrorLine) {
  AgentEntryGuard::run("ThreadStart", [](AgentApp&) { throw std::runtime_error("boom"); });
  AgentEntryGuard::run("ThreadEnd", [](AgentApp&) { throw 42; });
  EXPECT_EQ(count("Error in ThreadStart:\nReason: boom"), 1u);
  EXPECT_EQ(count("Error in ThreadEnd:\nReason: Unknown"), 1u);
}

// The exit's line on hits it could not deliver: how many, why, the
// collector's last trouble when one is known, and what the exit waited,
// measured, beside the grace time it waits at most for each step.
TEST(UndeliveredHitsLine, SaysWhyTheLastTroubleAndWhatTheExitWaited) {
  using namespace std::chrono_literals;
  const AgentApp::ExitWait cancelled{2750ms, 2, true};
  const AgentApp::ExitWait drained{1049ms, 1, false};
  struct Case {
    long long hits;
    bool registered;
    std::string trouble;
    const AgentApp::ExitWait* wait;
    std::string line;
  };
  const std::vector<Case> cases = {
      {3, false, "the collector at http://c:1 refused the agent's token or account with HTTP 403", &cancelled,
       "3 hits were not delivered: the JVM exited before the collector accepted the agent's registration "
       "(last "
       "trouble: the collector at http://c:1 refused the agent's token or account with HTTP 403). The exit "
       "waited 2.7 s for the collector (shutdown.gracetime=2) and cancelled the transfer under way."},
      {1, true, "", &drained,
       "1 hit was not delivered: the collector did not take them before the JVM exited. The exit waited 1.0 "
       "s "
       "for the collector (shutdown.gracetime=1)."},
      {2, false, "nothing listens at http://c:1", nullptr,
       "2 hits were not delivered: the JVM exited before the collector accepted the agent's registration "
       "(last "
       "trouble: nothing listens at http://c:1)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentApp::undeliveredHitsLine(c.hits, c.registered, c.trouble, c.wait), c.line);
  }
}

TEST(AgentPrerequisites, Java11AndLaterNeedBothFlags) {
  struct Case {
    int major;
    bool shareOff;
    bool noSpeculation;
    bool ok;
  };
  for (const Case& c :
       {Case{8, false, false, true}, Case{10, false, true, true}, Case{11, true, true, true},
        Case{17, true, false, false}, Case{25, false, true, false}, Case{11, false, false, false}}) {
    testing::internal::CaptureStderr();
    bool ok = AgentApp::prerequisiteFlagsDisabled(c.major, c.shareOff, c.noSpeculation);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.major;
    EXPECT_EQ(err.empty(), c.ok) << c.major;
    if (!c.ok) {
      EXPECT_EQ(
          err,
          "Varneth Agent does not support Class Data Sharing and Type Speculation. Please run with both "
          "flags: -XX:-UseTypeSpeculation -Xshare:off\n");
    }
  }
}

}  // namespace
