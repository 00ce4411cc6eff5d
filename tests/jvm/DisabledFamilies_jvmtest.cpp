// Run with every family disabled except the VM-state family: nothing else
// is installed, so nothing else reaches a listener.

#include "JvmTest.h"

#include <gtest/gtest.h>

using jvmtest::agentEvents;
using jvmtest::agentFact;
using jvmtest::env;
using jvmtest::indexOf;

namespace {
void JNICALL noEventsTesterAtp(JNIEnv*, jclass) {}
}  // namespace

TEST(DisabledFamilies, OnlyTheVmStateFamilyTakesCapabilities) {
  EXPECT_EQ(agentFact("enableTools"), "1");
  for (const char* cap : {"cap.all_class_hook", "cap.early_class_hook", "cap.compiled_method_load",
                          "cap.exception", "cap.gc", "cap.retransform", "cap.native_bind"}) {
    EXPECT_EQ(agentFact(cap), "0") << cap;
  }
  EXPECT_EQ(agentFact("cap.early_vmstart"), "1");
  EXPECT_EQ(agentFact("slowdowns"), "0");
}

TEST(DisabledFamilies, OnlyVmStateEventsArrive) {
  JNIEnv* jni = env();
  jvmtest::runJavaThread("ostrel-probe-thread");
  jvmtest::systemGc();
  jclass tester = jni->FindClass("com/stelloq/Tester");
  JNINativeMethod method{const_cast<char*>("atp"), const_cast<char*>("()V"),
                         reinterpret_cast<void*>(&noEventsTesterAtp)};
  ASSERT_EQ(jni->RegisterNatives(tester, &method, 1), 0);
  jni->DeleteLocalRef(tester);

  auto events = agentEvents();
  EXPECT_GE(indexOf(events, "vm-start#2"), 0);
  EXPECT_GE(indexOf(events, "vm-init#2"), 0);
  for (const auto& line : events) {
    // The layer's own VM-init step logs its retransformation lines, or,
    // with the class-load family off (no field added to Thread), that the
    // Thread route's guard is missing.
    if (line.rfind("info VMInit Retransform: ", 0) == 0) continue;
    if (line == "error Failed to initialize java.lang.Thread.ie$ field. Instrumentation process was stopped")
      continue;
    // The entry guard's reports of the test agent's throwing VM-state listener.
    if (line.rfind("error Error in VM", 0) == 0) continue;
    EXPECT_EQ(line.rfind("vm-", 0), 0u) << "unexpected event: " << line;
  }
}
