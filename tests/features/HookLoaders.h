#pragma once

// The features' Java test classes in a JVM test, and the HookLoader among
// them: a class loader over given jars whose classes come first, in which a
// test defines a library class from rewritten bytes before anything else
// asks for it.

#include <jni.h>

#include <string>
#include <vector>

#include "JvmTest.h"

namespace hook_loaders {

// A class of the features' Java test classes (OSTREL_LOGSITE_CLASSES),
// through a URLClassLoader of their own made once; null, with the exception
// described, when it cannot be loaded.
inline jclass testClass(const char* name) {
  static jobject loader = nullptr;
  JNIEnv* e = jvmtest::env();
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

// A HookLoader over the jars and folders; null when it cannot be made.
inline jobject newHookLoader(jclass hookLoaderClass, const std::vector<std::string>& paths) {
  JNIEnv* e = jvmtest::env();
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
  JNIEnv* e = jvmtest::env();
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

}  // namespace hook_loaders
