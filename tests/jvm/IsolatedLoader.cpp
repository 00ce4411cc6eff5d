/*
 * Calls static methods of the Java class ostrel.test.IsolatedLoader through JNI, to load a class
 * or collect the last loader, and marks the running test as failed when Java throws.
 */
#include "IsolatedLoader.h"

#include <gtest/gtest.h>

#include "JvmTest.h"

namespace jvmtest {

namespace {

jclass loadThrough(const char* method, const char* name) {
  JNIEnv* jni = env();
  jclass loader = jni->FindClass("ostrel/test/IsolatedLoader");
  jstring text = jni->NewStringUTF(name);
  auto cls = static_cast<jclass>(jni->CallStaticObjectMethod(
      loader, jni->GetStaticMethodID(loader, method, "(Ljava/lang/String;)Ljava/lang/Class;"), text));
  EXPECT_FALSE(jni->ExceptionCheck());
  // The helper's own references go before returning; the caller owns the class reference and must
  // release it before collectIsolated can succeed.
  jni->DeleteLocalRef(text);
  jni->DeleteLocalRef(loader);
  return cls;
}

}  // namespace

jclass loadIsolated(const char* name) {
  return loadThrough("load", name);
}

jclass loadIsolatedUnlinked(const char* name) {
  return loadThrough("loadUnlinked", name);
}

bool collectIsolated() {
  JNIEnv* jni = env();
  jclass loader = jni->FindClass("ostrel/test/IsolatedLoader");
  jboolean gone = jni->CallStaticBooleanMethod(loader, jni->GetStaticMethodID(loader, "collectLast", "()Z"));
  EXPECT_FALSE(jni->ExceptionCheck());
  jni->DeleteLocalRef(loader);
  return gone == JNI_TRUE;
}

}  // namespace jvmtest
