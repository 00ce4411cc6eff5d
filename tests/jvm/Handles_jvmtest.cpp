// Reference ownership on a real JVM, checked two ways:
//  - weak references: an object whose every local reference was deleted is
//    collected by System.gc(), so its weak reference clears; a leaked local
//    reference keeps it alive;
//  - -Xcheck:jni on JDK 17 counts the live local references of a thread and
//    warns ("JNI local refs: N, exceeds capacity") when they outgrow the
//    capacity the thread asked for (later JDKs dropped that warning).

#include "JvmTest.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/ExtraData.h"
#include "jvm/Handles.h"
#include "jvm/Jni.h"
#include "jvm/ScopedExecution.h"

#include <gtest/gtest.h>

#include <utility>

using jvmtest::captureStdout;
using jvmtest::onNativeThread;

namespace {

constexpr int kIterations = 100000;
constexpr int kSampleEvery = 1000;
const char* const kWarning = "JNI local refs";

Zor::Returnable<Zor::Object> newString(Zor::Context* ctx, const char* text) {
  return Zor::Returnable<Zor::Object>(ctx, ctx->jni()->NewStringUTF(text));
}

// One round of every ownership form. Weak references to the objects it made
// go to weak when given.
void exercise(Zor::Context* ctx, std::vector<jweak>* weak) {
  JNIEnv* jni = ctx->jni();
  auto track = [&](jobject ref) {
    if (weak != nullptr && ref != nullptr) weak->push_back(jni->NewWeakGlobalRef(ref));
  };
  {
    Zor::Returnable<Zor::Object> ignored = newString(ctx, "ignored");  // nobody takes it
    track(ignored.reference());
  }
  Zor::Object taken = newString(ctx, "taken");
  track(taken.reference());
  Zor::Object copy(taken);  // a copy owns its own reference
  Zor::Object view(Zor::Castable<Zor::Object>(ctx, taken.reference()));
  Zor::Object unowned(ctx, taken.reference(), false);
  Zor::Object passed(Zor::OwnershipPasser<Zor::Object>(ctx, jni->NewLocalRef(taken.reference())),
                     Zor::ExtraData());
  Zor::Object moved(taken.makeReturnable());
  Zor::Object chain(ctx);
  chain = newString(ctx, "first");
  track(chain.reference());
  chain.assign(newString(ctx, "second"));
  track(chain.reference());
  EXPECT_NE(copy.type(), Zor::Null);
}

}  // namespace

TEST(Handles, WeakReferencesShowALeak) {
  JNIEnv* jni = jvmtest::env();
  jstring text = jni->NewStringUTF("leaked");
  jweak weak = jni->NewWeakGlobalRef(text);
  jobject leak = jni->NewLocalRef(text);
  jni->DeleteLocalRef(text);
  jvmtest::systemGc();
  EXPECT_FALSE(jni->IsSameObject(weak, nullptr));
  jni->DeleteLocalRef(leak);
  jvmtest::systemGc();
  EXPECT_TRUE(jni->IsSameObject(weak, nullptr));
  jni->DeleteWeakGlobalRef(weak);
}

TEST(Handles, NoLocalReferenceOutlivesItsOwnerOverManyIterations) {
  JNIEnv* jni = jvmtest::env();
  Zor::Context ctx(jni);
  std::vector<jweak> weak;
  for (int i = 0; i < kIterations && !HasFailure(); ++i)
    exercise(&ctx, i % kSampleEvery == 0 ? &weak : nullptr);
  ASSERT_EQ(weak.size(), static_cast<size_t>(4 * kIterations / kSampleEvery));
  jvmtest::systemGc();
  int alive = 0;
  for (jweak w : weak) {
    alive += jni->IsSameObject(w, nullptr) ? 0 : 1;
    jni->DeleteWeakGlobalRef(w);
  }
  EXPECT_EQ(alive, 0);
}

TEST(Handles, CheckedJniCountsNoGrowthOverManyIterations) {
  // The detector first, on a thread that leaks on purpose.
  auto run = [](const std::function<void(Zor::Context*)>& body) {
    return captureStdout([&] {
      onNativeThread([&] {
        Zor::ScopedExecution scope("ostrel-handles", nullptr, false);
        ASSERT_TRUE(scope.valid());
        ASSERT_EQ(scope.context()->jni()->EnsureLocalCapacity(32), 0);
        body(scope.context());
      });
    });
  };
  std::string control = run([](Zor::Context* ctx) {
    for (int i = 0; i < 200; ++i) ctx->jni()->NewStringUTF("leaked");
  });
  if (control.find(kWarning) == std::string::npos) {
    GTEST_SKIP() << "this JDK's -Xcheck:jni does not count local references";
  }
  std::string out = run([](Zor::Context* ctx) {
    for (int i = 0; i < kIterations && !::testing::Test::HasFailure(); ++i) exercise(ctx, nullptr);
  });
  EXPECT_EQ(out.find(kWarning), std::string::npos) << out;
}

TEST(Handles, SharedLivesAcrossThreadsUntilReleased) {
  JNIEnv* jni = jvmtest::env();
  Zor::Context ctx(jni);
  Zor::Object text(newString(&ctx, "shared text"));
  Zor::Shared<Zor::Object> shared = text.makeSharable();
  ASSERT_NE(shared, Zor::Null);
  bool same = false;
  onNativeThread([&] {
    Zor::ScopedExecution scope("ostrel-shared", nullptr, false);
    ASSERT_TRUE(scope.valid());
    Zor::Object local(scope.context(), shared);
    same = (local == shared);
  });
  EXPECT_TRUE(same);
  EXPECT_TRUE(text == shared);
  EXPECT_EQ(jni->GetObjectRefType(shared.reference()), JNIGlobalRefType);
  // Moved to another owner, whose destructor deletes the reference through
  // this thread's environment (-Xcheck:jni checks that call).
  {
    Zor::Shared<Zor::Object> moved(std::move(shared));
    EXPECT_EQ(shared, Zor::Null);
    EXPECT_EQ(jni->GetObjectRefType(moved.reference()), JNIGlobalRefType);
  }
}

TEST(Handles, TypeAndIdentityOfARealObject) {
  Zor::Context ctx(jvmtest::env());
  Zor::Object text(newString(&ctx, "typed"));
  Zor::Class& type = text.type();
  EXPECT_EQ(type.internalName(), "java/lang/String");
  EXPECT_EQ(&text.type(), &type);  // fetched once
  EXPECT_TRUE(text.instanceOf(type));
  EXPECT_NE(text.uniqueKey(), 0);
  EXPECT_EQ(text.uniqueKey(), text.uniqueKey());
  Zor::Object copy(text);
  EXPECT_TRUE(copy == text);
  EXPECT_EQ(copy.uniqueKey(), text.uniqueKey());
  EXPECT_EQ(copy.hashCode(), text.hashCode());
  Zor::Object other(newString(&ctx, "typed"));
  EXPECT_FALSE(other == text);
}

TEST(Handles, PendingExceptionAsAnOwnedHandle) {
  JNIEnv* jni = jvmtest::env();
  Zor::Context ctx(jni);
  jclass cls = jni->FindClass("java/lang/IllegalStateException");
  jni->ThrowNew(cls, "pending");
  jni->DeleteLocalRef(cls);
  {
    Zor::Object exception(Zor::ContextState::getExceptionObject(&ctx));
    EXPECT_NE(exception, Zor::Null);
    EXPECT_TRUE(Zor::ContextState::hadError(&ctx));
    EXPECT_TRUE(Zor::ContextState::clearError(&ctx));
  }
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
  Zor::Object none(Zor::ContextState::getExceptionObject(&ctx));
  EXPECT_EQ(none, Zor::Null);
}

// The JNI calls of the layers above, through the JVM layer's wrappers: a
// string copied out (null reads as empty), two references to one object,
// and primitive regions written and read back at an offset.
TEST(Handles, JniWrappersCopyStringsAndRegions) {
  JNIEnv* jni = jvmtest::env();
  EXPECT_EQ(Zor::Jni::text(jni, nullptr), "");
  jstring text = Zor::Jni::newString(jni, "caf\xc3\xa9 n\xc2\xb0 7");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Zor::Jni::text(jni, text), "caf\xc3\xa9 n\xc2\xb0 7");
  EXPECT_TRUE(Zor::Jni::sameObject(jni, text, text));
  Zor::Jni::deleteLocal(jni, text);

  jlongArray longs = Zor::Jni::newLongArray(jni, 4);
  ASSERT_NE(longs, nullptr);
  const jlong written[] = {-1, 1LL << 40};
  Zor::Jni::writeRegion(jni, longs, 2, 2, written);
  jlong read[4] = {7, 7, 7, 7};
  Zor::Jni::readRegion(jni, longs, 0, Zor::Jni::length(jni, longs), read);
  EXPECT_FALSE(Zor::Jni::pending(jni));
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(read[1], 0);
  EXPECT_EQ(read[2], -1);
  EXPECT_EQ(read[3], 1LL << 40);
  // A region past the end raises, and the caller decides when to clear.
  Zor::Jni::readRegion(jni, longs, 3, 2, read);
  EXPECT_TRUE(Zor::Jni::pending(jni));
  Zor::Jni::clear(jni);
  EXPECT_FALSE(Zor::Jni::pending(jni));
  Zor::Jni::deleteLocal(jni, longs);
}
