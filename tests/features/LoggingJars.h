#pragma once

// The live tests' way to Debian's logging jars: a HookLoader
// (ostrel.diri.HookLoader) over the logging fixture and the jars, in which a
// class defined from rewritten bytes before anything asks for it is the one
// the others link against.

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "HookLoaders.h"
#include "JvmTest.h"

namespace logging_jars {

inline JNIEnv* jni() {
  return jvmtest::env();
}

using hook_loaders::classBytes;
using hook_loaders::testClass;

// A HookLoader over the logging fixture and Debian's logging jars.
inline jobject newHookLoader(jclass hookLoaderClass) {
  std::vector<std::string> paths = {OSTREL_DIRI_LOGGING_CLASSES};
  const std::string classpath = OSTREL_LOGGING_CLASSPATH;
  for (size_t start = 0; start <= classpath.size();) {
    const size_t end = classpath.find(':', start);
    paths.push_back(classpath.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return hook_loaders::newHookLoader(hookLoaderClass, paths);
}

// Defines the class from bytes in the HookLoader and links it (under
// -Xverify:all the verifier checks it here); false, with the exception
// described, when it does not link.
inline bool defineLinked(jobject hooks, jclass hookLoaderClass, const std::string& name,
                         const std::vector<unsigned char>& bytes) {
  JNIEnv* e = jni();
  jmethodID define = e->GetMethodID(hookLoaderClass, "define", "(Ljava/lang/String;[B)Ljava/lang/Class;");
  jbyteArray array = e->NewByteArray(static_cast<jsize>(bytes.size()));
  e->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                        reinterpret_cast<const jbyte*>(bytes.data()));
  e->CallObjectMethod(hooks, define, e->NewStringUTF(name.c_str()), array);
  if (!e->ExceptionCheck()) return true;
  e->ExceptionDescribe();
  e->ExceptionClear();
  return false;
}

}  // namespace logging_jars
