// The agent core in a live JVM: the watchdog's Java timer tick, and the
// JVM library the registration names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreTestSupport.h"
#include "JvmTest.h"
#include "jvm/Context.h"
#include "jvm/classes/AgentClasses.h"
#include "protocol/messages/Agent.pb.h"

namespace {

// The fake clock, with the real tick.
class TickingEnvironment : public FakeWatchdogEnvironment {
 public:
  using FakeWatchdogEnvironment::FakeWatchdogEnvironment;
  void javaTimerTick() override { real_->javaTimerTick(); }

 private:
  std::unique_ptr<WatchdogTask::Environment> real_ = WatchdogTask::defaultEnvironment();
};

jint timerTicks(JNIEnv* jni, jclass timer) {
  return jni->GetStaticIntField(timer, jni->GetStaticFieldID(timer, "ticks", "I"));
}

}  // namespace

TEST(AgentCoreLive, TicksOncePerIterationWhileTheAgentIsValid) {
  JNIEnv* jni = jvmtest::env();
  Zor::Context ctx(jni);
  ASSERT_TRUE(Zor::Classes::JavaTimerUtil::initialize(&ctx));
  jclass timer = jni->FindClass("com/dunmere/lorvik/agent/a/zor/TU");
  ASSERT_NE(timer, nullptr);
  const jint before = timerTicks(jni, timer);

  AgentApp app;
  WatchdogTask watchdog(
      nullptr, std::make_unique<TickingEnvironment>(std::make_shared<FakeWatchdogEnvironment::Shared>()));
  // On a thread of its own, unknown to the JVM, as the watchdog runs.
  jvmtest::onNativeThread([&] {
    watchdog.threadStart();
    EXPECT_TRUE(watchdog.iterate());  // not valid yet: no tick
    app.setAgentValid(true);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(watchdog.iterate());
  });
  EXPECT_EQ(timerTicks(jni, timer) - before, 3);
  jstring name = static_cast<jstring>(
      jni->GetStaticObjectField(timer, jni->GetStaticFieldID(timer, "lastThread", "Ljava/lang/String;")));
  ASSERT_NE(name, nullptr);
  const char* text = jni->GetStringUTFChars(name, nullptr);
  EXPECT_EQ(std::string(text), "Mirvane-Roz-Timer");
  jni->ReleaseStringUTFChars(name, text);
  jni->DeleteLocalRef(name);
  jni->DeleteLocalRef(timer);
}

TEST(AgentCoreLive, RegistrationNamesTheLoadedJvmLibrary) {
  AgentApp app;
  AgentCom com(ZizoDude::ProcessImpl::id());
  Agent::PRegisterAgent request;
  com.fillRegisterationRequest(request);
  ASSERT_TRUE(request.has_jvm_lib_file());
  EXPECT_NE(request.jvm_lib_file().find("libjvm.so"), std::string::npos) << request.jvm_lib_file();
  EXPECT_FALSE(request.has_agent_token());
}
