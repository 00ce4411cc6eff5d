// The Unsafe natives and the phase they are bound in. Binds that come before
// the start phase cannot be examined yet (no JVMTI name query works then), so
// the layer queues them and replays them at its second stage.
//  - UnsafePending runs with the agent option no-early-vmstart: the JVM binds
//    its first natives, the Unsafe ones among them, in the primordial phase,
//    and only the replay can fill the captured slots.
//  - UnsafeEarlyStart runs as the agent does (early start phase asked for):
//    then no Unsafe native is bound before the start phase, and the queue
//    holds none of them.

#include "JvmTest.h"
#include "TestAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jvmtest::agentFact;

int factNumber(const char* key) {
  std::string text = agentFact(key);
  return text.empty() ? -1 : std::stoi(text);
}

}  // namespace

TEST(UnsafePending, TheAgentGaveTheEarlyStartPhaseBack) {
  EXPECT_EQ(agentFact("relinquish.early_vmstart"), "0");  // JVMTI_ERROR_NONE
  EXPECT_EQ(agentFact("cap.early_vmstart"), "0");
}

TEST(UnsafePending, TheUnsafeNativesWereBoundBeforeTheStartPhaseAndQueued) {
  int primordial = factNumber("unsafe.binds.primordial");
  std::printf("Unsafe binds before the start phase: %d, later: %d; binds queued at VM start: %d\n",
              primordial, factNumber("unsafe.binds.later"), factNumber("unsafe.queued"));
  EXPECT_GT(primordial, 0);
  // Every one of them was still in the queue when the start phase came.
  EXPECT_GE(factNumber("unsafe.queued"), primordial);
  EXPECT_EQ(factNumber("unsafe.queued-after-init"), 0);
}

TEST(UnsafePending, TheReplayedBindsFilledTheSlots) {
  // Only the replay could fill them when no Unsafe bind came later.
  EXPECT_EQ(agentFact("unsafe.binds.later"), "0");
  EXPECT_EQ(agentFact("unsafe.init"), "1");
  EXPECT_EQ(agentFact("unsafe.captured"), "1");
  // Each value differs from what an uncaptured accessor answers.
  std::vector<std::string> expected = {"z 1|1",
                                       "b -7|-7",
                                       "c 233|233",
                                       "s -300|-300",
                                       "i 123456789|123456789",
                                       "j -9876543210|-9876543210",
                                       "f 1.5|1.5",
                                       "d -2.25|-2.25",
                                       "o object|object",
                                       "int[] scale 4",
                                       "allocation made"};
  EXPECT_EQ(testagent::unsafeReads(jvmtest::env()), expected);
}

TEST(UnsafeEarlyStart, NoUnsafeNativeIsBoundBeforeTheStartPhase) {
  EXPECT_EQ(agentFact("cap.early_vmstart"), "1");
  std::printf("Unsafe binds before the start phase: %d, later: %d; binds queued at VM start: %d\n",
              factNumber("unsafe.binds.primordial"), factNumber("unsafe.binds.later"),
              factNumber("unsafe.queued"));
  EXPECT_EQ(factNumber("unsafe.binds.primordial"), 0);
  EXPECT_GT(factNumber("unsafe.binds.later"), 0);
  EXPECT_EQ(agentFact("unsafe.captured"), "1");
}
