#pragma once

// MH's natives cc, cm and cctx for live tests: registered on the agent's
// Java class MH, they declare clients, metrics and contexts in a registry
// the test owns, as the agent's own natives do in the agent's registry. The
// test JVM's library exports none of the agent's natives, so without these
// MH's declarations answer -1.

#include <jni.h>

#include <cstdint>
#include <set>
#include <string>

#include "jvm/Context.h"
#include "stats/MetricManager.h"

namespace metric_test {

// The registry the natives declare in (null: they refuse).
inline MetricManager*& nativesRegistry() {
  static MetricManager* registry = nullptr;
  return registry;
}

inline std::string javaText(JNIEnv* env, jstring value) {
  if (value == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(value, nullptr);
  std::string text(chars != nullptr ? chars : "");
  if (chars != nullptr) env->ReleaseStringUTFChars(value, chars);
  return text;
}

inline jlong JNICALL createClient(JNIEnv* env, jclass, jstring framework, jstring client,
                                  jboolean independent) {
  MetricManager* registry = nativesRegistry();
  if (registry == nullptr) return -1;
  ClientData* made =
      registry->createClient(javaText(env, framework), javaText(env, client), independent == JNI_TRUE);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(made));
}

inline jint JNICALL createMetric(JNIEnv* env, jclass, jlong client, jstring name, jstring displayName,
                                 jstring unit, jstring unitSuffix, jstring unitPluralSuffix,
                                 jobjectArray brackets, jint type, jint headerSize, jint maxContexts,
                                 jint slotsPerContext, jlong resetValue) {
  MetricManager* registry = nativesRegistry();
  if (registry == nullptr || client == -1) return -1;
  std::set<std::string> bracketSet;
  const jsize length = brackets != nullptr ? env->GetArrayLength(brackets) : 0;
  for (jsize i = 0; i < length; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(brackets, i));
    if (env->ExceptionCheck() || element == nullptr) continue;
    bracketSet.insert(javaText(env, element));
    env->DeleteLocalRef(element);
  }
  Zor::Context ctx(env);
  return registry->createMetric(&ctx, reinterpret_cast<ClientData*>(static_cast<intptr_t>(client)),
                                javaText(env, name), javaText(env, displayName), javaText(env, unit),
                                javaText(env, unitSuffix), javaText(env, unitPluralSuffix), bracketSet, type,
                                headerSize, maxContexts, slotsPerContext, resetValue);
}

inline jint JNICALL createContext(JNIEnv* env, jclass, jlong client, jstring name, jint limit) {
  MetricManager* registry = nativesRegistry();
  if (registry == nullptr || client == -1) return -1;
  return registry->createContext(reinterpret_cast<ClientData*>(static_cast<intptr_t>(client)),
                                 javaText(env, name), limit);
}

// Registers the three natives on MH; false when MH or a native is missing.
inline bool registerMetricNatives(JNIEnv* env) {
  jclass mh = env->FindClass("com/dunmere/lorvik/agent/a/h/MH");
  if (mh == nullptr) {
    env->ExceptionClear();
    return false;
  }
  JNINativeMethod natives[] = {
      {const_cast<char*>("cc"), const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Z)J"),
       reinterpret_cast<void*>(&createClient)},
      {const_cast<char*>("cm"),
       const_cast<char*>("(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                         "Ljava/lang/String;[Ljava/lang/String;IIIIJ)I"),
       reinterpret_cast<void*>(&createMetric)},
      {const_cast<char*>("cctx"), const_cast<char*>("(JLjava/lang/String;I)I"),
       reinterpret_cast<void*>(&createContext)},
  };
  const bool ok = env->RegisterNatives(mh, natives, 3) == JNI_OK;
  env->ExceptionClear();
  env->DeleteLocalRef(mh);
  return ok;
}

}  // namespace metric_test
