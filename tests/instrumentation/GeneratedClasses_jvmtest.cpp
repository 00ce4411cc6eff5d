// The generated frame-slot and counter classes in a running JVM: written to
// the folders of the layer's configuration (both on the boot class path),
// then loaded by the boot loader under -Xverify:all and run: a dispatch method
// does nothing until its switch is on, then counts through its counter class.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "JvmTest.h"
#include "instrumentation/DynamicInstClassGenerator.h"
#include "instrumentation/InstGenerator.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

namespace fs = std::filesystem;

const char* const kStats = "com/dunmere/lorvik/agent/stats/ReqInvStats";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Clears what a JNI call left pending, failing the test with its class name.
void expectNoException(JNIEnv* env, const std::string& what) {
  if (!env->ExceptionCheck()) return;
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  jclass type = env->GetObjectClass(thrown);
  jclass classClass = env->FindClass("java/lang/Class");
  jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  auto name = static_cast<jstring>(env->CallObjectMethod(type, getName));
  const char* text = name != nullptr ? env->GetStringUTFChars(name, nullptr) : nullptr;
  ADD_FAILURE() << what << " threw " << (text != nullptr ? text : "?");
  if (text != nullptr) env->ReleaseStringUTFChars(name, text);
  env->ExceptionClear();
}

class GeneratedClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = environment("OSTREL_GENERATED_SHARED");
    agentTemp_ = environment("OSTREL_GENERATED_AGENT_TEMP");
    if (shared_.empty() || agentTemp_.empty())
      GTEST_SKIP() << "run through CTest: the generated folders are not set";
    env_ = jvmtest::env();
    Zor::Configuration* config = Zor::VM::Instance::inst()->config();
    config->setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
    config->setSharedBootClasspath(shared_);
    config->setAgentTempPath(agentTemp_);
    ASSERT_EQ(env_->PushLocalFrame(256), JNI_OK);
  }

  void TearDown() override {
    if (env_ != nullptr) env_->PopLocalFrame(nullptr);
  }

  std::string frameSlotFile(int classNumber) const {
    return shared_ + "/com/dunmere/lorvik/agent/a/zor/f/LmInst$" + std::to_string(classNumber) + ".class";
  }

  jclass findClass(const std::string& name) {
    jclass cls = env_->FindClass(name.c_str());
    expectNoException(env_, "loading " + name);
    return cls;
  }

  int counter(int index) {
    jclass stats = findClass(kStats);
    jfieldID field = env_->GetStaticFieldID(stats, ("rSC" + std::to_string(index)).c_str(), "I");
    expectNoException(env_, "rSC" + std::to_string(index));
    return field != nullptr ? env_->GetStaticIntField(stats, field) : -1;
  }

  // Calls the dispatch method of the frame id, through the names that a
  // rewritten method's prologue uses.
  void dispatch(int frameId) {
    std::string owner = Zor::InstGenerator::className(frameId);
    jclass cls = findClass(owner);
    ASSERT_NE(cls, nullptr) << owner;
    jmethodID method = env_->GetStaticMethodID(cls, Zor::InstGenerator::methodName(frameId).c_str(), "()V");
    ASSERT_NE(method, nullptr);
    env_->CallStaticVoidMethod(cls, method);
    expectNoException(env_, owner + "." + Zor::InstGenerator::methodName(frameId));
  }

  void setSwitch(int frameId, bool on) {
    jclass cls = findClass(Zor::InstGenerator::className(frameId));
    ASSERT_NE(cls, nullptr);
    jfieldID field = env_->GetStaticFieldID(cls, ("$sR" + std::to_string(frameId % 4096)).c_str(), "Z");
    ASSERT_NE(field, nullptr);
    env_->SetStaticBooleanField(cls, field, on ? JNI_TRUE : JNI_FALSE);
  }

  std::string shared_;
  std::string agentTemp_;
  JNIEnv* env_ = nullptr;
};

}  // namespace

// One JVM start covers the whole road: the ids at the block edges, counting
// only while the switch is on, and files planted in the shared folder before
// this process first needed them.
TEST_F(GeneratedClasses, DispatchCountsThroughTheCounterClassOnceSwitchedOn) {
  // Left by an earlier run (or planted): the process must not use them.
  fs::remove_all(shared_ + "/com");
  fs::remove_all(agentTemp_ + "/bootstrap/com");
  for (int classNumber : {0, 2}) {
    fs::create_directories(fs::path(frameSlotFile(classNumber)).parent_path());
    std::ofstream(frameSlotFile(classNumber), std::ios::binary) << "\xCA\xFE\xBA\xBE planted";
  }

  struct Frame {
    int frameId;
    int counterIndex;
  };
  const Frame frames[] = {{7, 42}, {1, 41}, {4095, 43}, {4096, 44}, {8193, 45}};
  for (const Frame& f : frames) {
    ASSERT_TRUE(Zor::InstGenerator::generate(f.frameId)) << f.frameId;
  }
  for (int classNumber : {0, 1, 2})
    EXPECT_TRUE(fs::is_regular_file(frameSlotFile(classNumber))) << classNumber;

  // Off: the dispatch method returns at once, and its counter class need
  // not exist yet.
  const int before = counter(42);
  dispatch(7);
  dispatch(8);
  EXPECT_EQ(counter(42), before);

  for (const Frame& f : frames) {
    SCOPED_TRACE(f.frameId);
    ASSERT_TRUE(DynamicInstClassGenerator::generate(f.frameId, f.counterIndex));
    const int start = counter(f.counterIndex);
    setSwitch(f.frameId, true);
    dispatch(f.frameId);
    dispatch(f.frameId);
    EXPECT_EQ(counter(f.counterIndex), start + 2);
    setSwitch(f.frameId, false);
    dispatch(f.frameId);
    EXPECT_EQ(counter(f.counterIndex), start + 2);
  }

  // The generated classes were defined by the boot loader.
  jclass cls = findClass(Zor::InstGenerator::className(8193));
  jclass classClass = findClass("java/lang/Class");
  jmethodID getLoader = env_->GetMethodID(classClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
  EXPECT_EQ(env_->CallObjectMethod(cls, getLoader), nullptr);
  expectNoException(env_, "getClassLoader");
}
