// Experimental mode (the capture engine in use) on the test binary's own
// VM singleton.

#include "JvmTest.h"

#include "jvm/Method.h"
#include "jvm/VMInstance.h"

#include <gtest/gtest.h>

TEST(Experimental, SecondStageWaitsForTheTransformer) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  vm->enableExperimentalMode(nullptr, nullptr);
  EXPECT_TRUE(vm->experimentalMode());
  EXPECT_NE(Zor::Method::localTables, nullptr);
  ASSERT_TRUE(vm->enableTools());
  Zor::Context ctx(jvmtest::env());
  EXPECT_TRUE(vm->initialize(&ctx));
  EXPECT_EQ(vm->initializationState(), Zor::VM::Instance::kReadyTransformerPending);
}

TEST(Experimental, SlowdownsOnlyFollowTheFlag) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->experimentalMode());
  // This environment never held the exception capability, so any attempt
  // to enable exception events would fail: true here means none was made.
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vm->performanceSlowdownsEnabled());
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(false));
  EXPECT_FALSE(vm->performanceSlowdownsEnabled());
}
