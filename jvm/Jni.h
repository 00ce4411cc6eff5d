#pragma once

// The JNI and JVMTI calls that code above this layer makes on a raw
// environment, one inline function each. Every function is exactly the
// call it names (text() is the two string calls around a copy): no check,
// no clearing, no reference bookkeeping is added, so a caller keeps its own
// order of checks (a JNI call made with an exception pending is undefined,
// and the callers each decide when to look).
// Keeping the raw calls in this layer means a change of how the agent talks
// to the JVM (a different table, tracing, a check under a debug switch) is
// made here once; the configuration fails on a raw call anywhere else
// (cmake/Layers.cmake).
//
// Code that holds a Zor::Context uses its handles first: Context's
// hasException/clearException, ContextUtil::release, the typed handles of
// Handles.h and Array.h.

#include <jni.h>
#include <jvmti.h>

#include <string>

namespace Zor::Jni {

// ---- exceptions ----

inline bool pending(JNIEnv* env) {
  return env->ExceptionCheck() == JNI_TRUE;
}
inline void clear(JNIEnv* env) {
  env->ExceptionClear();
}

// ---- references ----

inline void deleteLocal(JNIEnv* env, jobject ref) {
  env->DeleteLocalRef(ref);
}
inline jobject newLocal(JNIEnv* env, jobject ref) {
  return env->NewLocalRef(ref);
}
inline jobject newGlobal(JNIEnv* env, jobject ref) {
  return env->NewGlobalRef(ref);
}
inline bool sameObject(JNIEnv* env, jobject a, jobject b) {
  return env->IsSameObject(a, b) == JNI_TRUE;
}

// ---- classes, members and natives ----

inline jclass findClass(JNIEnv* env, const char* name) {
  return env->FindClass(name);
}
inline jclass classOf(JNIEnv* env, jobject object) {
  return env->GetObjectClass(object);
}
inline jfieldID fieldId(JNIEnv* env, jclass cls, const char* name, const char* descriptor) {
  return env->GetFieldID(cls, name, descriptor);
}
inline void setBooleanField(JNIEnv* env, jobject object, jfieldID field, jboolean value) {
  env->SetBooleanField(object, field, value);
}
inline jint registerNatives(JNIEnv* env, jclass cls, const JNINativeMethod* methods, jint count) {
  return env->RegisterNatives(cls, methods, count);
}

// ---- calls (arguments pass through JNI's variable argument list) ----

template <class... Args>
jobject callObject(JNIEnv* env, jobject receiver, jmethodID method, Args... args) {
  return env->CallObjectMethod(receiver, method, args...);
}
template <class... Args>
jint callInt(JNIEnv* env, jobject receiver, jmethodID method, Args... args) {
  return env->CallIntMethod(receiver, method, args...);
}
template <class... Args>
jlong callLong(JNIEnv* env, jobject receiver, jmethodID method, Args... args) {
  return env->CallLongMethod(receiver, method, args...);
}
template <class... Args>
jboolean callBoolean(JNIEnv* env, jobject receiver, jmethodID method, Args... args) {
  return env->CallBooleanMethod(receiver, method, args...);
}
template <class... Args>
jobject callStaticObject(JNIEnv* env, jclass cls, jmethodID method, Args... args) {
  return env->CallStaticObjectMethod(cls, method, args...);
}

template <class... Args>
jint callStaticInt(JNIEnv* env, jclass cls, jmethodID method, Args... args) {
  return env->CallStaticIntMethod(cls, method, args...);
}

// ---- strings ----

inline jstring newString(JNIEnv* env, const char* utf) {
  return env->NewStringUTF(utf);
}
// The modified UTF-8 of a string; null when the JVM could not give it (an
// exception is then pending). Released with releaseUtf.
inline const char* utf(JNIEnv* env, jstring text) {
  return env->GetStringUTFChars(text, nullptr);
}
inline void releaseUtf(JNIEnv* env, jstring text, const char* chars) {
  env->ReleaseStringUTFChars(text, chars);
}
// The string's modified UTF-8 as a copy; empty for null, and when the JVM
// could not give it (an exception is then pending, left for the caller).
inline std::string text(JNIEnv* env, jstring string) {
  if (string == nullptr) return std::string();
  const char* chars = utf(env, string);
  if (chars == nullptr) return std::string();
  std::string copy(chars);
  releaseUtf(env, string, chars);
  return copy;
}

// ---- arrays ----

inline jsize length(JNIEnv* env, jarray array) {
  return env->GetArrayLength(array);
}
inline jobjectArray newObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
  return env->NewObjectArray(length, elementClass, initial);
}
inline jobject element(JNIEnv* env, jobjectArray array, jsize index) {
  return env->GetObjectArrayElement(array, index);
}
inline void setElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  env->SetObjectArrayElement(array, index, value);
}

// Region copies and new arrays of the eight primitive kinds.
#define ZOR_JNI_PRIMITIVE(Kind, Element, Jarray, create)                                        \
  inline void readRegion(JNIEnv* env, Jarray array, jsize start, jsize n, Element* out) {       \
    env->Get##Kind##ArrayRegion(array, start, n, out);                                          \
  }                                                                                             \
  inline void writeRegion(JNIEnv* env, Jarray array, jsize start, jsize n, const Element* in) { \
    env->Set##Kind##ArrayRegion(array, start, n, in);                                           \
  }                                                                                             \
  inline Jarray create(JNIEnv* env, jsize n) {                                                  \
    return env->New##Kind##Array(n);                                                            \
  }

ZOR_JNI_PRIMITIVE(Boolean, jboolean, jbooleanArray, newBooleanArray)
ZOR_JNI_PRIMITIVE(Byte, jbyte, jbyteArray, newByteArray)
ZOR_JNI_PRIMITIVE(Char, jchar, jcharArray, newCharArray)
ZOR_JNI_PRIMITIVE(Short, jshort, jshortArray, newShortArray)
ZOR_JNI_PRIMITIVE(Int, jint, jintArray, newIntArray)
ZOR_JNI_PRIMITIVE(Long, jlong, jlongArray, newLongArray)
ZOR_JNI_PRIMITIVE(Float, jfloat, jfloatArray, newFloatArray)
ZOR_JNI_PRIMITIVE(Double, jdouble, jdoubleArray, newDoubleArray)
#undef ZOR_JNI_PRIMITIVE

// ---- direct buffers ----

inline jobject newDirectBuffer(JNIEnv* env, void* address, jlong capacity) {
  return env->NewDirectByteBuffer(address, capacity);
}

// ---- JVMTI ----

inline jvmtiError objectHashCode(jvmtiEnv* jvmti, jobject object, jint* hash) {
  return jvmti->GetObjectHashCode(object, hash);
}

}  // namespace Zor::Jni
