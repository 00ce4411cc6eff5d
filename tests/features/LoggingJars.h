#pragma once

// The live tests' way to Debian's logging jars: the features' Java test
// classes (tests/features/java) in a URLClassLoader of their own, and a
// HookLoader (ostrel.diri.HookLoader) over the logging fixture and the jars,
// in which a class defined from rewritten bytes before anything asks for it
// is the one the others link against.

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "JvmTest.h"

namespace logging_jars {

inline JNIEnv* jni() {
  return jvmtest::env();
}

// A URLClassLoader over the features' Java test classes, and a class of it.
inline jclass testClass(const char* name) {
  static jobject loader = nullptr;
  JNIEnv* e = jni();
  if (loader == nullptr) {
    jclass file = e->FindClass("java/io/File");
    jobject dir = e->NewObject(file, e->GetMethodID(file, "<init>", "(Ljava/lang/String;)V"),
                               e->NewStringUTF(OSTREL_LOGSITE_CLASSES));
    jobject uri = e->CallObjectMethod(dir, e->GetMethodID(file, "toURI", "()Ljava/net/URI;"));
    jclass uriClass = e->FindClass("java/net/URI");
    jobject url = e->CallObjectMethod(uri, e->GetMethodID(uriClass, "toURL", "()Ljava/net/URL;"));
    jclass urlClass = e->FindClass("java/net/URL");
    jobjectArray urls = e->NewObjectArray(1, urlClass, url);
    jclass urlLoader = e->FindClass("java/net/URLClassLoader");
    loader = e->NewGlobalRef(
        e->NewObject(urlLoader, e->GetMethodID(urlLoader, "<init>", "([Ljava/net/URL;)V"), urls));
  }
  jclass loaderClass = e->FindClass("java/lang/ClassLoader");
  jstring binary = e->NewStringUTF(name);
  auto* cls = static_cast<jclass>(e->CallObjectMethod(
      loader, e->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;"), binary));
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    return nullptr;
  }
  return cls;
}

// A HookLoader over the logging fixture and Debian's logging jars.
inline jobject newHookLoader(jclass hookLoaderClass) {
  JNIEnv* e = jni();
  std::vector<std::string> paths = {OSTREL_DIRI_LOGGING_CLASSES};
  const std::string classpath = OSTREL_LOGGING_CLASSPATH;
  for (size_t start = 0; start <= classpath.size();) {
    const size_t end = classpath.find(':', start);
    paths.push_back(classpath.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  jobjectArray pathArray =
      e->NewObjectArray(static_cast<jsize>(paths.size()), e->FindClass("java/lang/String"), nullptr);
  for (size_t i = 0; i < paths.size(); ++i)
    e->SetObjectArrayElement(pathArray, static_cast<jsize>(i), e->NewStringUTF(paths[i].c_str()));
  jobject loader = e->NewObject(
      hookLoaderClass, e->GetMethodID(hookLoaderClass, "<init>", "([Ljava/lang/String;)V"), pathArray);
  if (e->ExceptionCheck()) {
    e->ExceptionDescribe();
    e->ExceptionClear();
    return nullptr;
  }
  return loader;
}

// The class file of an internal name as the loader finds it (the JDK's own
// classes through the boot loader); empty when there is none.
inline std::vector<unsigned char> classBytes(jobject hooks, jclass hookLoaderClass, const std::string& name) {
  JNIEnv* e = jni();
  auto array = static_cast<jbyteArray>(
      e->CallObjectMethod(hooks, e->GetMethodID(hookLoaderClass, "bytesOf", "(Ljava/lang/String;)[B"),
                          e->NewStringUTF(name.c_str())));
  if (e->ExceptionCheck()) e->ExceptionClear();
  std::vector<unsigned char> bytes;
  if (array == nullptr) return bytes;
  bytes.resize(static_cast<size_t>(e->GetArrayLength(array)));
  e->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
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
