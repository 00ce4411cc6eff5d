// A breakpoint's generated class in a JVM under -Xverify:all: written into a
// folder of the boot class path, it loads with the boot loader and reports
// the counts 1 .. maximum to the Java side's handler, then stays silent.
// LDH.h is this test's own native here: the agent's entry is not under test.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <utility>
#include <vector>

#include "JvmTest.h"
#include "features/LiveDebuggingJavaClassGenerator.h"
#include "platform/LogCapture.h"

namespace ld_class_live_test {

std::vector<std::pair<int, int>>& calls() {
  static std::vector<std::pair<int, int>> recorded;
  return recorded;
}

void JNICALL recordBreakpoint(JNIEnv*, jclass, jint id, jint count) {
  calls().emplace_back(id, count);
}

// The folder this run's JVM has on its boot class path for the test.
std::string bootFolder(JNIEnv* e) {
  jclass system = e->FindClass("java/lang/System");
  jmethodID get = e->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
  auto value = static_cast<jstring>(
      e->CallStaticObjectMethod(system, get, e->NewStringUTF("ostrel.test.breakpoint.boot")));
  if (value == nullptr) return std::string();
  const char* chars = e->GetStringUTFChars(value, nullptr);
  std::string folder(chars);
  e->ReleaseStringUTFChars(value, chars);
  return folder;
}

TEST(LiveDebuggingClassLive, TheBootLoaderLoadsTheClassWhichReportsEachCountUpToTheMaximumOnce) {
  TestApplicationServices services("LiveDebuggingClassLive");
  JNIEnv* e = jvmtest::env();
  const std::string folder = bootFolder(e);
  ASSERT_FALSE(folder.empty()) << "the test's boot class path folder is not set";
  jclass handler = e->FindClass("com/dunmere/lorvik/agent/a/zor/LDH");
  ASSERT_NE(handler, nullptr);
  JNINativeMethod native = {const_cast<char*>("h"), const_cast<char*>("(II)V"),
                            reinterpret_cast<void*>(&recordBreakpoint)};
  ASSERT_EQ(e->RegisterNatives(handler, &native, 1), 0);

  LiveDebuggingJavaClassGenerator generator(folder);
  const std::string name = generator.generate(3, 2);
  ASSERT_EQ(name, "com/dunmere/lorvik/agent/a/zor/LD1");
  // A second breakpoint whose ids need pool entries.
  const std::string wide = generator.generate(300, 7);
  ASSERT_EQ(wide, "com/dunmere/lorvik/agent/a/zor/LD2");

  jclass generated = e->FindClass(name.c_str());
  if (e->ExceptionCheck()) e->ExceptionDescribe();
  ASSERT_NE(generated, nullptr);
  // Defined by the boot loader.
  jclass classClass = e->FindClass("java/lang/Class");
  jobject loader = e->CallObjectMethod(
      generated, e->GetMethodID(classClass, "getClassLoader", "()Ljava/lang/ClassLoader;"));
  EXPECT_EQ(loader, nullptr);
  jmethodID h = e->GetStaticMethodID(generated, "h", "()V");
  ASSERT_NE(h, nullptr);
  calls().clear();
  for (int i = 0; i < 4; ++i) {
    e->CallStaticVoidMethod(generated, h);
    ASSERT_FALSE(e->ExceptionCheck());
  }
  EXPECT_EQ(calls(), (std::vector<std::pair<int, int>>{{3, 1}, {3, 2}}));
  EXPECT_EQ(e->GetStaticIntField(generated, e->GetStaticFieldID(generated, "hC", "I")), 2);

  jclass other = e->FindClass(wide.c_str());
  ASSERT_NE(other, nullptr);
  jmethodID otherH = e->GetStaticMethodID(other, "h", "()V");
  calls().clear();
  for (int i = 0; i < 9; ++i) e->CallStaticVoidMethod(other, otherH);
  ASSERT_FALSE(e->ExceptionCheck());
  ASSERT_EQ(calls().size(), 7u);
  EXPECT_EQ(calls().front(), std::make_pair(300, 1));
  EXPECT_EQ(calls().back(), std::make_pair(300, 7));
}

}  // namespace ld_class_live_test
