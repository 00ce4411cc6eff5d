// The int[] reader over the JVM's Unsafe natives, against JNI's own reads of
// the same arrays, before and after collections that move them. CTest runs
// this suite under the default collector and under Serial, G1 and ZGC, and
// with the wider array header of -XX:-UseCompressedClassPointers.

#include "JvmTest.h"

#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/Unsafe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct IntArraysFixture {
  Zor::Context ctx{jvmtest::env()};
  JNIEnv* jni = jvmtest::env();

  IntArraysFixture() {
    Zor::Unsafe::initialize(&ctx);
    if (!Zor::IntArray::initialized()) {
      EXPECT_TRUE(Zor::IntArray::initialize(&ctx));
    }
  }
  jintArray make(const std::vector<jint>& values) {
    jintArray a = jni->NewIntArray(static_cast<jsize>(values.size()));
    if (!values.empty()) jni->SetIntArrayRegion(a, 0, static_cast<jsize>(values.size()), values.data());
    EXPECT_FALSE(jni->ExceptionCheck());
    return a;
  }
  // What JNI reads from the array.
  std::vector<jint> jniRead(jintArray a) {
    std::vector<jint> out(static_cast<size_t>(jni->GetArrayLength(a)));
    if (!out.empty()) jni->GetIntArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
    return out;
  }
  // What the reader sees through the same reference.
  std::vector<jint> unsafeRead(jintArray a) {
    Zor::IntArray view(&ctx, a);
    std::vector<jint> out;
    for (int i = 0; i < view.length(); ++i) out.push_back(view[i]);
    return out;
  }
};

std::vector<jint> pattern(int n) {
  std::vector<jint> v;
  for (int i = 0; i < n; ++i) v.push_back(i * 7919 - 123456 + (i % 3 == 0 ? -i * 65536 : i));
  return v;
}

}  // namespace

TEST(IntArrays, TheLayoutIsLearntFromTheJvm) {
  IntArraysFixture f;
  ASSERT_TRUE(Zor::Unsafe::instance()->captured());
  ASSERT_TRUE(Zor::IntArray::initialized());
  Zor::Class intArray(&f.ctx, std::string("[I"), false);
  EXPECT_EQ(Zor::IntArray::_base, Zor::Unsafe::instance()->arrayBaseOffset(intArray));
  EXPECT_EQ(Zor::IntArray::_scale, 4);
  // Just before element 0, or before the padding up to an 8-byte boundary.
  const int32_t base = Zor::IntArray::_base, length = Zor::IntArray::_lengthOffset;
  EXPECT_TRUE(length == base - 4 || (length == base - 8 && base % 8 == 0)) << base << " " << length;
}

TEST(IntArrays, ReadsWhatJniReadsBeforeAndAfterCollections) {
  IntArraysFixture f;
  std::vector<jintArray> locals;
  for (int n : {0, 1, 2, 5, 64, 1000, 70000}) locals.push_back(f.make(pattern(n)));
  jobject global = f.jni->NewGlobalRef(locals[4]);
  for (int round = 0; round < 3; ++round) {
    for (jintArray a : locals) {
      const std::vector<jint> expected = f.jniRead(a);
      EXPECT_EQ(f.unsafeRead(a), expected) << "length " << expected.size() << ", round " << round;
    }
    EXPECT_EQ(f.unsafeRead(static_cast<jintArray>(global)), f.jniRead(locals[4]));
    // Garbage around the arrays, then a full collection that moves them
    // (compacting collectors) and updates the references.
    for (int i = 0; i < 2000; ++i) f.jni->DeleteLocalRef(f.jni->NewIntArray(100));
    jvmtest::systemGc();
  }
  f.jni->DeleteGlobalRef(global);
  for (jintArray a : locals) f.jni->DeleteLocalRef(a);
  EXPECT_FALSE(f.jni->ExceptionCheck());
}

TEST(IntArrays, IndexesOutsideTheArrayAndMissingArraysReadZero) {
  IntArraysFixture f;
  jintArray a = f.make({11, -22, 33});
  Zor::IntArray view(&f.ctx, a);
  ASSERT_EQ(view.length(), 3);
  EXPECT_EQ(view[-1], 0);
  EXPECT_EQ(view[3], 0);
  EXPECT_EQ(view[1 << 20], 0);
  EXPECT_EQ(view[2], 33);
  Zor::IntArray none(&f.ctx, nullptr);
  EXPECT_EQ(none.length(), 0);
  EXPECT_EQ(none[0], 0);
  f.jni->DeleteLocalRef(a);
}

TEST(IntArrays, BeforeStartUpAnArrayReadsAsEmpty) {
  IntArraysFixture f;
  jintArray a = f.make({1, 2, 3});
  Zor::IntArray::_initialized = false;
  Zor::IntArray early(&f.ctx, a);
  Zor::IntArray::_initialized = true;
  EXPECT_EQ(early.length(), 0);
  EXPECT_EQ(early[0], 0);
  EXPECT_EQ(Zor::IntArray(&f.ctx, a).length(), 3);
  f.jni->DeleteLocalRef(a);
}
