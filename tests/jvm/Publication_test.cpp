// Values that the second start-up stage and the native-bind event set while
// Java threads already read them: a binding's statics behind its
// _initialized flag, and the captured Unsafe natives. Readers must see
// either the state before or the whole state after, never half of it. Under
// ThreadSanitizer (the OSTREL_TSAN build) a plain flag or pointer here is
// reported as a data race; in the other builds the tests check what readers
// see.

#include "FakeJni.h"

#include "jvm/Binding.h"
#include "jvm/Method.h"
#include "jvm/Unsafe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kPublicationReaders = 4;

struct PublicationJvm : fake::Jvm {
  PublicationJvm() {
    jniTable.FindClass = [](JNIEnv*, const char*) -> jclass {
      return static_cast<jclass>(current()->ref(3));
    };
    jniTable.DeleteLocalRef = [](JNIEnv*, jobject r) { current()->live.erase(r); };
    jniTable.GetStaticMethodID = [](JNIEnv*, jclass, const char*, const char*) -> jmethodID {
      return reinterpret_cast<jmethodID>(0x40);
    };
    jvmtiTable.GetMethodDeclaringClass = [](jvmtiEnv*, jmethodID, jclass* out) -> jvmtiError {
      *out = static_cast<jclass>(current()->ref(3));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetClassSignature = [](jvmtiEnv*, jclass, char** sig, char**) -> jvmtiError {
      *sig = current()->giveString("Ljdk/internal/misc/Unsafe;");
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetMethodName = [](jvmtiEnv*, jmethodID, char** name, char** sig, char**) -> jvmtiError {
      *name = current()->giveString("getIntVolatile");
      *sig = current()->giveString("(Ljava/lang/Object;J)I");
      return JVMTI_ERROR_NONE;
    };
  }
};

struct PublicationProbe {
  static constexpr const char* className = "ostrel/test/PublicationProbe";
  static std::vector<Zor::Classes::Member> members() {
    return {Zor::Classes::staticMethod("a", "()V"), Zor::Classes::staticMethod("b", "()I")};
  }
};
using PublicationBinding = Zor::Classes::ClassBinding<PublicationProbe>;

TEST(Publication, ABindingIsSeenWholeOnceItsFlagIsSet) {
  PublicationJvm jvm;
  std::atomic<int> sawWhole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kPublicationReaders; ++i) {
    readers.emplace_back([&] {
      while (!PublicationBinding::_initialized) std::this_thread::yield();
      // Everything the binder wrote before the flag is visible now.
      bool whole = PublicationBinding::type != nullptr && PublicationBinding::methods.size() == 2 &&
                   PublicationBinding::methods[1]->id() == reinterpret_cast<jmethodID>(0x40);
      if (whole) sawWhole.fetch_add(1);
    });
  }
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  EXPECT_TRUE(PublicationBinding::initialize(&ctx));
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(sawWhole.load(), kPublicationReaders);
  // Bindings live as long as the process; this one goes with its fake JVM.
  for (Zor::Method* m : PublicationBinding::methods) delete m;
  PublicationBinding::methods.clear();
  delete PublicationBinding::type;
  PublicationBinding::type = nullptr;
}

jint JNICALL capturedGetIntVolatile(JNIEnv*, jobject, jobject, jlong) {
  return 42;
}

TEST(Publication, ACapturedNativeIsCalledWhileOthersCallThroughIt) {
  PublicationJvm jvm;
  Zor::Unsafe* unsafe = Zor::Unsafe::instance();
  std::atomic<bool> stop{false};
  std::atomic<int> strange{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kPublicationReaders; ++i) {
    readers.emplace_back([&] {
      Zor::Context reader(nullptr, nullptr);
      bool sawCaptured = false;
      bool last = false;
      while (!last) {
        last = stop.load();
        int32_t v = unsafe->getIntVolatile(&reader, nullptr, 12);
        // The default answers -1 until the native is captured; once seen,
        // the captured native stays.
        if (v == 42)
          sawCaptured = true;
        else if (v != -1 || sawCaptured)
          strange.fetch_add(1);
      }
      if (!sawCaptured) strange.fetch_add(1);
    });
  }
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Method method(&ctx, reinterpret_cast<jmethodID>(0x50));
  EXPECT_TRUE(unsafe->registerNativeMethod(method, reinterpret_cast<void*>(&capturedGetIntVolatile)));
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(strange.load(), 0);
  EXPECT_EQ(unsafe->getIntVolatile(&ctx, nullptr, 12), 42);
}

struct RebindProbe {
  static constexpr const char* className = "ostrel/test/RebindProbe";
  static std::vector<Zor::Classes::Member> members() {
    return {Zor::Classes::staticMethod("a", "()V"), Zor::Classes::staticMethod("b", "()I")};
  }
};
using RebindBinding = Zor::Classes::ClassBinding<RebindProbe>;
std::atomic<bool> rebindProbeLacksB{true};

// Two start-up paths may bind the same class (the layer's second stage and
// a later caller): the second call must leave the rows where readers found
// them. A retry after a failed bind starts from an empty table, so each row
// keeps its index.
TEST(Publication, ABindingBindsOnceAndARetryStartsOver) {
  PublicationJvm jvm;
  jvm.jniTable.GetStaticMethodID = [](JNIEnv*, jclass, const char* name, const char*) -> jmethodID {
    if (std::strcmp(name, "b") == 0) return rebindProbeLacksB ? nullptr : reinterpret_cast<jmethodID>(0x41);
    return reinterpret_cast<jmethodID>(0x40);
  };
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  EXPECT_FALSE(RebindBinding::initialize(&ctx));
  EXPECT_FALSE(RebindBinding::_initialized);
  EXPECT_EQ(RebindBinding::methods.size(), 2u);

  // The process keeps a binding's wrappers; this test frees them itself.
  std::vector<Zor::Method*> dropped = RebindBinding::methods;
  Zor::Class* droppedType = RebindBinding::type;
  rebindProbeLacksB = false;
  ASSERT_TRUE(RebindBinding::initialize(&ctx));
  for (Zor::Method* m : dropped) delete m;
  delete droppedType;
  ASSERT_EQ(RebindBinding::methods.size(), 2u);
  EXPECT_EQ(RebindBinding::methods[0]->id(), reinterpret_cast<jmethodID>(0x40));
  EXPECT_EQ(RebindBinding::methods[1]->id(), reinterpret_cast<jmethodID>(0x41));
  Zor::Method* second = RebindBinding::methods[1];

  EXPECT_TRUE(RebindBinding::initialize(&ctx));
  EXPECT_EQ(RebindBinding::methods.size(), 2u);
  EXPECT_EQ(RebindBinding::methods[1], second);
  for (Zor::Method* m : RebindBinding::methods) delete m;
  RebindBinding::methods.clear();
  delete RebindBinding::type;
  RebindBinding::type = nullptr;
}

}  // namespace
