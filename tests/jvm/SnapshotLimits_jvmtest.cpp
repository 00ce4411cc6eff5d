// The limit on snapshot processing time: a hit over the threshold is
// abandoned and its thread excluded (the thread's "pST$") until the Java
// timer passes the exclusion; exactly the threshold, or a start of 0, never
// abandons.

#include "JvmTest.h"

#include "AppLogLines.h"
#include "config/GlobalSettings.h"
#include "config/hits/SnapshotProcessingManager.h"
#include "config/roz/Roz.h"
#include "jvm/Thread.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/TimerUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace C = Zor::Classes;
using ZizoDude::TimerUtil;

namespace {

class SnapshotLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Zor::Context ctx(jvmtest::env());
    ASSERT_TRUE(C::Thread::initialize(&ctx));
    ASSERT_TRUE(C::JavaTimerUtil::initialize(&ctx));
  }

  void SetUp() override {
    GlobalSettings::instance().reset();
    Roz::registerSettings();
    setLockedUntil(0);
  }
  void TearDown() override {
    GlobalSettings::instance().reset();
    setLockedUntil(0);
  }

  // A manager read from these two settings ("" leaves one at its default).
  void configure(const std::string& threshold, const std::string& timeout) {
    GlobalSettings::KeyMap map;
    if (!threshold.empty()) map["kavrin.quenta.roz.snapshot.duration.threshold"] = threshold;
    if (!timeout.empty()) map["kavrin.quenta.roz.snapshot.duration.timeout"] = timeout;
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
    manager_.initSnapshotDurationThreshold();
  }

  long long lockedUntil() {
    C::Thread view(thread_);
    return view.snapshotLockedUntil().get();
  }
  void setLockedUntil(long long value) {
    C::Thread view(thread_);
    view.snapshotLockedUntil().set(value);
  }
  static void setJavaClock(long long millis) {
    Zor::Context ctx(jvmtest::env());
    static_cast<Zor::StaticLongField*>(C::JavaTimerUtil::fields[0])->set(&ctx, millis);
  }

  // The answer for a hit that started `age` ms ago, asked within one
  // millisecond of the clock so the age is exact.
  bool abortsAtAge(long long age) {
    for (;;) {
      long long before = TimerUtil::epochTimeMillis();
      bool answer = manager_.handleExceededDurationThreshold(thread_, before - age);
      if (TimerUtil::epochTimeMillis() == before) return answer;
      setLockedUntil(0);
    }
  }

  ostrel_test::CapturingApp app_;
  Zor::Context ctx_{jvmtest::env()};
  Zor::Thread thread_{&ctx_};
  SnapshotProcessingManager manager_;
};

}  // namespace

TEST_F(SnapshotLimits, WithoutBothSettingsNothingIsAbandoned) {
  const std::pair<const char*, const char*> cases[] = {{"", ""}, {"100", "0"}, {"0", "5000"}, {"-5", "5000"}};
  for (const auto& c : cases) {
    SnapshotProcessingManager fresh;
    GlobalSettings::instance().reset();
    Roz::registerSettings();
    GlobalSettings::KeyMap map;
    if (*c.first != '\0') map["kavrin.quenta.roz.snapshot.duration.threshold"] = c.first;
    if (*c.second != '\0') map["kavrin.quenta.roz.snapshot.duration.timeout"] = c.second;
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
    fresh.initSnapshotDurationThreshold();
    EXPECT_FALSE(fresh.enabled()) << c.first << "/" << c.second;
    EXPECT_FALSE(fresh.handleExceededDurationThreshold(thread_, TimerUtil::epochTimeMillis() - 100000));
    EXPECT_EQ(lockedUntil(), 0);
  }
  EXPECT_TRUE(app_.log.others.empty());
}

TEST_F(SnapshotLimits, OverTheThresholdAbortsAndLocksTheThreadForTheTimeOut) {
  configure("100", "5000");
  ASSERT_TRUE(manager_.enabled());
  EXPECT_EQ(
      app_.log.others,
      std::vector<std::string>{"Snapshot processing limit set to: 100 milli and a time out of: 5000 milli"});

  // Exactly the threshold goes on; one more millisecond aborts.
  EXPECT_FALSE(abortsAtAge(100));
  EXPECT_EQ(lockedUntil(), 0);
  long long before = TimerUtil::epochTimeMillis();
  EXPECT_TRUE(manager_.handleExceededDurationThreshold(thread_, before - 150));
  long long after = TimerUtil::epochTimeMillis();
  long long until = lockedUntil();
  EXPECT_GE(until, before + 5000);
  EXPECT_LE(until, after + 5000);

  // While the Java clock is below the exclusion, every hit of the thread
  // aborts at once, however fresh, and the exclusion stays as it was.
  setJavaClock(until - 1);
  EXPECT_TRUE(manager_.handleExceededDurationThreshold(thread_, TimerUtil::epochTimeMillis()));
  EXPECT_EQ(lockedUntil(), until);
  // Once the clock reaches it, fresh hits go on again.
  setJavaClock(until);
  EXPECT_FALSE(manager_.handleExceededDurationThreshold(thread_, TimerUtil::epochTimeMillis()));
  EXPECT_TRUE(abortsAtAge(101));
  EXPECT_FALSE(ctx_.hasException());
}

TEST_F(SnapshotLimits, AStartOfZeroNeverAborts) {
  configure("100", "5000");
  ASSERT_TRUE(manager_.enabled());
  setJavaClock(0);
  setLockedUntil(TimerUtil::epochTimeMillis() + 60000);
  EXPECT_FALSE(manager_.handleExceededDurationThreshold(thread_, 0));
  EXPECT_FALSE(manager_.handleExceededDurationThreshold(thread_, -1));
  setLockedUntil(0);
  EXPECT_FALSE(manager_.handleExceededDurationThreshold(thread_, 0));
  EXPECT_EQ(lockedUntil(), 0);
}

TEST_F(SnapshotLimits, ShouldLockAndLockMeasureFromNow) {
  configure("100", "5000");
  EXPECT_FALSE(manager_.shouldLockThread(TimerUtil::epochTimeMillis()));
  EXPECT_TRUE(manager_.shouldLockThread(TimerUtil::epochTimeMillis() - 1000));
  C::Thread view(thread_);
  long long before = TimerUtil::epochTimeMillis();
  manager_.lockThread(view);
  EXPECT_GE(lockedUntil(), before + 5000);
  EXPECT_LE(lockedUntil(), TimerUtil::epochTimeMillis() + 5000);
}
