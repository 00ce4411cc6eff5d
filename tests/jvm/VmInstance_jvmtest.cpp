// The layer's VM singleton as the test agent left it: the JVMTI environment
// of Agent_OnLoad, and the second stage run by the JVM's first thread start
// in the live phase.

#include "JvmTest.h"

#include "jvm/Method.h"
#include "jvm/ScopedExecution.h"
#include "jvm/VMInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>

namespace {

struct LogLines : Zor::LogCallback {
  std::vector<std::string> lines;
  void zorWarn(const std::string& t, bool) override { lines.push_back(t); }
  void zorError(const std::string& t, bool) override { lines.push_back(t); }
  void zorInfo(const std::string& t, bool) override { lines.push_back(t); }
  void bytesLoadedTime(unsigned long long) override {}
};

Zor::VM::Instance* vmInstance() {
  return Zor::VM::Instance::inst();
}

}  // namespace

TEST(VmInstance, PhaseIsLiveAfterCreation) {
  Zor::VM::Phase phase = vmInstance()->phase();
  EXPECT_TRUE(phase.isLive());
  EXPECT_FALSE(phase.isError());
}

TEST(VmInstance, HotSpotTablesAreReadWhenTheAgentLibraryLoads) {
  EXPECT_EQ("ready", jvmtest::agentFact("chassis"));
  JNIEnv* env = jvmtest::env();
  jclass system = env->FindClass("java/lang/System");
  jmethodID getProperty =
      env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  jstring key = env->NewStringUTF("java.specification.version");
  auto version = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_NE(nullptr, version);
  const char* text = env->GetStringUTFChars(version, nullptr);
  EXPECT_EQ(std::string(text), jvmtest::agentFact("javaMajor"));
  env->ReleaseStringUTFChars(version, text);
  env->DeleteLocalRef(version);
  env->DeleteLocalRef(key);
  env->DeleteLocalRef(system);
}

// A thread start in the live phase ran the stage; every later entry
// answers its outcome and leaves it as it was.
TEST(VmInstance, SecondStageRunsOnceAndStaysReady) {
  jvmtest::runJavaThread("after-second-stage");
  EXPECT_EQ(vmInstance()->initializationState(), Zor::VM::Instance::kReady);
  Zor::Context ctx(jvmtest::env());
  EXPECT_TRUE(vmInstance()->initialize(&ctx));
  EXPECT_TRUE(vmInstance()->initializeWhenLive(&ctx));
  EXPECT_TRUE(vmInstance()->loaded(&ctx));
  EXPECT_EQ(vmInstance()->initializationState(), Zor::VM::Instance::kReady);
  vmInstance()->waitForInitialization();
}

TEST(VmInstance, GcReportsItsWayOfFreeingStorageOnce) {
  LogLines log;
  vmInstance()->registerLogCallback(&log);
  Zor::Context ctx(jvmtest::env());
  vmInstance()->gc(&ctx);
  vmInstance()->gc(&ctx);
  vmInstance()->gc(&ctx);
  vmInstance()->registerLogCallback(nullptr);
  int gcLines = 0;
  for (const auto& l : log.lines) gcLines += l.rfind("Zor GC: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(gcLines, 1);
}

TEST(VmInstance, SlowdownsToggleFromAThreadTheJvmDoesNotKnow) {
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof caps);
  caps.can_generate_exception_events = 1;
  ASSERT_EQ(vmInstance()->jvmti()->AddCapabilities(&caps), JVMTI_ERROR_NONE);
  // From off: a switch already in the asked position answers at once.
  ASSERT_TRUE(vmInstance()->togglePerformanceSlowDowns(false));
  ASSERT_FALSE(vmInstance()->performanceSlowdownsEnabled());
  std::string countersBefore = vmInstance()->threadsCountersToString();
  bool result = false;
  jvmtest::onNativeThread([&] {
    result = vmInstance()->togglePerformanceSlowDowns(true);
    void* env = nullptr;
    // Attached for the retry only.
    EXPECT_EQ(jvmtest::vm()->GetEnv(&env, JNI_VERSION_1_8), JNI_EDETACHED);
  });
  EXPECT_TRUE(result);
  EXPECT_TRUE(vmInstance()->performanceSlowdownsEnabled());
  EXPECT_NE(vmInstance()->threadsCountersToString(), countersBefore);
  EXPECT_TRUE(vmInstance()->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vmInstance()->togglePerformanceSlowDowns(false));
  EXPECT_FALSE(vmInstance()->performanceSlowdownsEnabled());
}

TEST(VmInstance, SearchPathsAndCallbacksCanBeSwitchedOff) {
  EXPECT_TRUE(vmInstance()->disableCallbacks());
  EXPECT_TRUE(vmInstance()->disableCFLHCallback());
  vmInstance()->addSystemSearchPath(jvmtest::probeClasses());
  EXPECT_FALSE(vmInstance()->isClassUnloadingEnabled());
  EXPECT_TRUE(std::regex_match(vmInstance()->threadsCountersToString(),
                               std::regex("AT: -?[0-9]+, TS: [0-9]+, MTS: [0-9]+")));
}

namespace {
std::atomic<int> globalsCount{0};
void countGlobals(int delta) {
  globalsCount += delta;
}
}  // namespace

TEST(VmInstance, GlobalReferencesAreCountedOnceInterposed) {
  JNIEnv* jni = jvmtest::env();
  ASSERT_TRUE(vmInstance()->setGlobalsCountChangedCallback(&countGlobals));
  jstring text = jni->NewStringUTF("counted");
  jobject global = jni->NewGlobalRef(text);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(globalsCount.load(), 1);
  jni->DeleteGlobalRef(global);
  EXPECT_EQ(globalsCount.load(), 0);
  // Later calls only change the callback.
  EXPECT_TRUE(vmInstance()->setGlobalsCountChangedCallback(nullptr));
  global = jni->NewGlobalRef(text);
  jni->DeleteGlobalRef(global);
  EXPECT_EQ(globalsCount.load(), 0);
  jni->DeleteLocalRef(text);
}

// Last in the suite: it gives up every capability of this environment.
TEST(VmInstance, EveryCapabilityCanBeGivenUp) {
  EXPECT_TRUE(vmInstance()->disableJVMTICapabilities());
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof caps);
  ASSERT_EQ(vmInstance()->jvmti()->GetCapabilities(&caps), JVMTI_ERROR_NONE);
  EXPECT_EQ(caps.can_get_bytecodes, 0u);
  EXPECT_EQ(caps.can_generate_exception_events, 0u);
  // Without the capability, switching exception events on now fails and the flag stays off.
  EXPECT_FALSE(vmInstance()->togglePerformanceSlowDowns(true));
  EXPECT_FALSE(vmInstance()->performanceSlowdownsEnabled());
}
