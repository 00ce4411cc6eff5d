#pragma once

// Fake JNI and JVMTI function tables for unit tests that must observe which
// calls the layer makes, without a JVM. Only the functions the tested code
// uses are filled; any other call would jump to null and fail the test.
// References are addresses of slots inside the fake, each holding a made-up
// object word, as a JVM's handles do.

#include <jni.h>
#include <jvmti.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Jvm {
  JNINativeInterface_ jniTable;
  JNIEnv jni;
  jvmtiInterface_1_ jvmtiTable;
  jvmtiEnv jvmti;
  JNIInvokeInterface_ vmTable;
  JavaVM vm;
  // GetEnv answers the fake's JNI environment only on the thread that made it.
  bool envOnOtherThreads = false;
  std::thread::id owner = std::this_thread::get_id();

  // JVMTI blocks handed out by the fake's string and table queries (helper
  // giveBlock) and not yet given back with Deallocate.
  std::set<unsigned char*> blocks;
  int deallocates = 0;

  std::deque<int64_t> slots;  // stable addresses
  std::set<jobject> live;
  std::vector<jobject> deleted;
  int newLocalRefs = 0, exceptionChecks = 0, exceptionClears = 0, getObjectClassCalls = 0;
  int newGlobalRefs = 0, deleteGlobalRefs = 0, hashCodeCalls = 0;
  bool pending = false;
  bool failGetObjectClass = false;
  bool failNewGlobalRef = false;
  jint hash = 0x1234;

  Jvm() {
    std::memset(&jniTable, 0, sizeof jniTable);
    std::memset(&jvmtiTable, 0, sizeof jvmtiTable);
    std::memset(&vmTable, 0, sizeof vmTable);
    jni.functions = &jniTable;
    jvmti.functions = &jvmtiTable;
    vm.functions = &vmTable;
    current() = this;
    jniTable.GetJavaVM = [](JNIEnv*, JavaVM** out) -> jint {
      *out = &current()->vm;
      return JNI_OK;
    };
    vmTable.GetEnv = [](JavaVM*, void** env, jint) -> jint {
      Jvm* self = current();
      if (!self->envOnOtherThreads && std::this_thread::get_id() != self->owner) {
        *env = nullptr;
        return JNI_EDETACHED;
      }
      *env = &self->jni;
      return JNI_OK;
    };
    jvmtiTable.Allocate = [](jvmtiEnv*, jlong size, unsigned char** out) -> jvmtiError {
      *out = current()->giveBlock(static_cast<size_t>(size));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.Deallocate = [](jvmtiEnv*, unsigned char* p) -> jvmtiError {
      Jvm* self = current();
      ++self->deallocates;
      if (p == nullptr) return JVMTI_ERROR_NONE;
      if (self->blocks.erase(p) == 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;  // a double free
      delete[] p;
      return JVMTI_ERROR_NONE;
    };
    jniTable.NewLocalRef = [](JNIEnv*, jobject r) -> jobject {
      ++current()->newLocalRefs;
      return r == nullptr ? nullptr : current()->ref(*reinterpret_cast<int64_t*>(r));
    };
    jniTable.DeleteLocalRef = [](JNIEnv*, jobject r) {
      current()->live.erase(r);
      current()->deleted.push_back(r);
    };
    jniTable.ExceptionCheck = [](JNIEnv*) -> jboolean {
      ++current()->exceptionChecks;
      return current()->pending ? JNI_TRUE : JNI_FALSE;
    };
    jniTable.ExceptionClear = [](JNIEnv*) {
      ++current()->exceptionClears;
      current()->pending = false;
    };
    jniTable.ExceptionOccurred = [](JNIEnv*) -> jthrowable {
      return current()->pending ? static_cast<jthrowable>(current()->ref(99)) : nullptr;
    };
    jniTable.GetObjectClass = [](JNIEnv*, jobject) -> jclass {
      ++current()->getObjectClassCalls;
      if (current()->failGetObjectClass) {
        current()->pending = true;
        return nullptr;
      }
      return static_cast<jclass>(current()->ref(7));
    };
    jniTable.IsSameObject = [](JNIEnv*, jobject a, jobject b) -> jboolean {
      if (a == nullptr || b == nullptr) return a == b ? JNI_TRUE : JNI_FALSE;
      return *reinterpret_cast<int64_t*>(a) == *reinterpret_cast<int64_t*>(b) ? JNI_TRUE : JNI_FALSE;
    };
    jniTable.NewGlobalRef = [](JNIEnv*, jobject r) -> jobject {
      ++current()->newGlobalRefs;
      if (current()->failNewGlobalRef) {
        current()->pending = true;
        return nullptr;
      }
      return current()->ref(*reinterpret_cast<int64_t*>(r));
    };
    jniTable.DeleteGlobalRef = [](JNIEnv*, jobject r) {
      ++current()->deleteGlobalRefs;
      current()->live.erase(r);
    };
    jvmtiTable.GetObjectHashCode = [](jvmtiEnv*, jobject, jint* out) -> jvmtiError {
      ++current()->hashCodeCalls;
      *out = current()->hash;
      return JVMTI_ERROR_NONE;
    };
  }
  ~Jvm() {
    for (unsigned char* b : blocks) delete[] b;
    current() = nullptr;
  }
  Jvm(const Jvm&) = delete;
  Jvm& operator=(const Jvm&) = delete;

  // A new reference to an object identified by its word.
  jobject ref(int64_t objectWord) {
    slots.push_back(objectWord);
    jobject r = reinterpret_cast<jobject>(&slots.back());
    live.insert(r);
    return r;
  }
  int deletes() const { return static_cast<int>(deleted.size()); }
  // A JVMTI block, counted as live until Deallocate gets it.
  unsigned char* giveBlock(size_t size) {
    unsigned char* b = new unsigned char[size == 0 ? 1 : size]();
    blocks.insert(b);
    return b;
  }
  char* giveString(const char* text) {
    char* b = reinterpret_cast<char*>(giveBlock(std::strlen(text) + 1));
    std::memcpy(b, text, std::strlen(text) + 1);
    return b;
  }

  static Jvm*& current() {
    static Jvm* jvm = nullptr;
    return jvm;
  }
};

}  // namespace fake
