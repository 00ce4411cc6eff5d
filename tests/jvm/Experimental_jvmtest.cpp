// Experimental mode (the capture engine in use), switched on by the test
// agent while the JVM loads it (agent option "experimental"), as the agent
// core does. The Java transformer is a test double ahead of rt_sup.jar that
// keeps the builders it is given and refuses one when told.

#include "JvmTest.h"
#include "LogLines.h"

#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/RozLiteInstrumentor.h"
#include "jvm/VMInstance.h"

#include <gtest/gtest.h>

// The layer ran its second stage at the first thread start of the live
// phase, in experimental mode: it is ready but for the transformer, and a
// later call changes nothing.
TEST(Experimental, SecondStageWaitsForTheTransformer) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  EXPECT_TRUE(vm->experimentalMode());
  EXPECT_NE(Zor::Method::localTables, nullptr);
  jvmtest::runJavaThread("after-second-stage");
  EXPECT_EQ(vm->initializationState(), Zor::VM::Instance::kReadyTransformerPending);
  Zor::Context ctx(jvmtest::env());
  EXPECT_TRUE(vm->initialize(&ctx));
  EXPECT_EQ(vm->initializationState(), Zor::VM::Instance::kReadyTransformerPending);
}

TEST(Experimental, SlowdownsOnlyFollowTheFlag) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->experimentalMode());
  // Experimental mode gave the exception capability up, so any attempt to
  // enable exception events would fail: true here means none was made.
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vm->performanceSlowdownsEnabled());
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vm->togglePerformanceSlowDowns(false));
  EXPECT_FALSE(vm->performanceSlowdownsEnabled());
}

namespace {

jobject staticObject(const char* cls, const char* name, const char* desc) {
  JNIEnv* jni = jvmtest::env();
  jclass c = jni->FindClass(cls);
  jobject value = jni->GetStaticObjectField(c, jni->GetStaticFieldID(c, name, desc));
  jni->DeleteLocalRef(c);
  return value;
}

bool staticFlag(const char* cls, const char* name) {
  JNIEnv* jni = jvmtest::env();
  jclass c = jni->FindClass(cls);
  bool value = jni->GetStaticBooleanField(c, jni->GetStaticFieldID(c, name, "Z")) == JNI_TRUE;
  jni->DeleteLocalRef(c);
  return value;
}

constexpr const char* kTransformer = "com/dunmere/lorvik/agent/a/zor/TT";
constexpr const char* kBuilder = "Lcom/dunmere/lorvik/agent/a/zor/TC$B;";

}  // namespace

TEST(Experimental, TheTransformerIsConfiguredWhenTheVmIsLoaded) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_EQ(vm->initializationState(), Zor::VM::Instance::kReadyTransformerPending);
  vm->config()->setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  Zor::Context ctx(jvmtest::env());
  EXPECT_TRUE(vm->loaded(&ctx));
  EXPECT_EQ(vm->initializationState(), Zor::VM::Instance::kReady);
  EXPECT_TRUE(staticFlag(kTransformer, "accepted"));
  EXPECT_NE(staticObject(kTransformer, "configured", kBuilder), nullptr);
  EXPECT_EQ(staticObject(kTransformer, "updated", kBuilder), nullptr);
  // A later change of the configuration reaches "uc" with a new builder,
  // from the agent's own thread as when the boot time ends.
  jvmtest::onNativeThread([vm] { vm->updateConfig(); });
  EXPECT_NE(staticObject(kTransformer, "updated", kBuilder), nullptr);
  EXPECT_FALSE(ctx.hasException());
}

TEST(Experimental, VmInitRaisesTheFramesFlag) {
  Zor::Context ctx(jvmtest::env());
  // The layer raised it at the JVM's VM init.
  EXPECT_TRUE(staticFlag("com/dunmere/lorvik/agent/a/zor/f/v2/LTF", "vmInitDone"));
  JNIEnv* jni = jvmtest::env();
  jclass flags = jni->FindClass("com/dunmere/lorvik/agent/a/zor/f/v2/LTF");
  jni->SetStaticBooleanField(flags, jni->GetStaticFieldID(flags, "vmInitDone", "Z"), JNI_FALSE);
  jni->DeleteLocalRef(flags);
  Zor::VM::Instance::inst()->onVmInit(&ctx);
  EXPECT_TRUE(staticFlag("com/dunmere/lorvik/agent/a/zor/f/v2/LTF", "vmInitDone"));
}

TEST(Experimental, ARefusedConfigurationIsReported) {
  ostrel_test::LogLines log;
  Zor::VM::Instance::inst()->registerLogCallback(&log);
  JNIEnv* jni = jvmtest::env();
  jclass tt = jni->FindClass(kTransformer);
  jni->SetStaticBooleanField(tt, jni->GetStaticFieldID(tt, "refuse", "Z"), JNI_TRUE);
  Zor::Context ctx(jni);
  EXPECT_FALSE(Zor::RozLiteInstrumentor::instance()->configure(&ctx));
  EXPECT_FALSE(staticFlag(kTransformer, "accepted"));
  EXPECT_EQ(log.lines, std::vector<std::string>{"E0 Failed to configure transformer"});
  jni->SetStaticBooleanField(tt, jni->GetStaticFieldID(tt, "refuse", "Z"), JNI_FALSE);
  jni->DeleteLocalRef(tt);
  Zor::VM::Instance::inst()->registerLogCallback(nullptr);
}
