// Stacks of the calling thread, counted once and read frame by frame, from
// natives that Java calls at a known depth.

#include "JvmTest.h"

#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

jint JNICALL stackSize(JNIEnv* env, jclass, jint max, jint start) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, start);
  Zor::Stack stack(&ctx, thread, max, thread.depthOffset());
  return stack.size();
}

jstring JNICALL frameName(JNIEnv* env, jclass, jint start, jint index) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, start);
  Zor::Stack stack(&ctx, thread, 10, thread.depthOffset());
  std::unique_ptr<Zor::StackFrame> frame = stack.frame(index);
  const char* name = frame->isEmpty() ? "empty" : frame->method().name();
  return env->NewStringUTF(name != nullptr ? name : "?");
}

// Three stacks through one handle: reuse, a larger request, past the bottom.
jint JNICALL cachedStacks(JNIEnv* env, jclass) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, 1);
  Zor::Stack* first = &thread.currentStack(500, 0);
  bool reused = &thread.currentStack(500, 0) == first && &thread.currentStack(1, 0) == first;
  bool rebuilt = thread.currentStack(600, 0).isValid(600, 1);
  Zor::Thread empty(&ctx, 5000);
  bool invalid = &empty.currentStack(500, 0) == &Zor::Stack::invalid &&
                 &empty.currentStack(500, 0) == &Zor::Stack::invalid &&
                 empty.currentStack(500, 0) == Zor::Null;
  return (reused ? 1 : 0) | (rebuilt ? 2 : 0) | (invalid ? 4 : 0) | (first->size() << 4);
}

// The names of the frames below skip top frames, in iteration order; a
// native frame (no bytecode location) is marked with "*".
jstring JNICALL frameNames(JNIEnv* env, jclass, jint max, jboolean reverse, jint skip) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, skip);
  Zor::Stack& stack = thread.currentStack(max, 0);
  std::string names;
  auto add = [&names](Zor::StackFrame& frame) {
    const char* name = frame.isEmpty() ? nullptr : frame.method().name();
    names += names.empty() ? "" : " ";
    names += name != nullptr ? name : "?";
    if (frame.location() < 0) names += "*";
  };
  if (reverse) {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) add(*it);
  } else {
    for (Zor::StackFrame& frame : stack) add(frame);
  }
  return env->NewStringUTF(names.c_str());
}

// How the stack a hit reads (below the native, at most max frames, told
// whether a frame stands at JVMTI depth limit) differs from one read of
// every frame below the native; empty when it holds exactly those frames,
// in order, seen by index and by walking, and answers the depth question
// as "has N" (1 yes, 0 no, -1 cannot tell).
jstring JNICALL limitedReadDiff(JNIEnv* env, jclass, jint max, jint limit) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, 1);
  std::vector<jvmtiFrameInfo> whole(16384);
  jint all = 0;
  if (ctx.jvmti()->GetStackTrace(nullptr, 1, static_cast<jint>(whole.size()), whole.data(), &all) !=
      JVMTI_ERROR_NONE) {
    return env->NewStringUTF("the whole read failed");
  }
  Zor::Stack& stack = thread.currentStack(max, 0, limit);
  std::string diff;
  const int expected = std::min(static_cast<int>(all), static_cast<int>(max));
  if (stack.size() != expected) {
    diff += "size " + std::to_string(stack.size()) + " of " + std::to_string(expected) + "; ";
  }
  int i = 0;
  for (Zor::StackFrame& frame : stack) {
    const jvmtiFrameInfo& want = whole[static_cast<size_t>(i)];
    const Zor::ExFrameInfo info = stack.frameInfo(i);
    if (info.method != want.method || info.location != want.location) {
      diff += "frame " + std::to_string(i) + " by index; ";
    }
    if (frame.method().id() != want.method || frame.location() != static_cast<int>(want.location)) {
      diff += "frame " + std::to_string(i) + " walked; ";
    }
    ++i;
  }
  if (i != expected) diff += "walked " + std::to_string(i) + "; ";
  diff += "has " + std::to_string(stack.hasFrameAt(limit));
  return env->NewStringUTF(diff.c_str());
}

struct StacksFixture {
  JNIEnv* jni = jvmtest::env();
  jclass deep = jni->FindClass("ostrel/test/Deep");

  StacksFixture() {
    static bool registered = false;
    if (registered) return;
    JNINativeMethod natives[] = {
        {const_cast<char*>("stackSize"), const_cast<char*>("(II)I"), reinterpret_cast<void*>(&stackSize)},
        {const_cast<char*>("frameName"), const_cast<char*>("(II)Ljava/lang/String;"),
         reinterpret_cast<void*>(&frameName)},
        {const_cast<char*>("cachedStacks"), const_cast<char*>("()I"), reinterpret_cast<void*>(&cachedStacks)},
    };
    JNINativeMethod walk[] = {
        {const_cast<char*>("frameNames"), const_cast<char*>("(IZI)Ljava/lang/String;"),
         reinterpret_cast<void*>(&frameNames)},
        {const_cast<char*>("limitedReadDiff"), const_cast<char*>("(II)Ljava/lang/String;"),
         reinterpret_cast<void*>(&limitedReadDiff)},
    };
    registered =
        jni->RegisterNatives(deep, natives, 3) == JNI_OK && jni->RegisterNatives(deep, walk, 2) == JNI_OK;
  }
  std::string walk(int max, bool reverse, int skip) {
    auto s = static_cast<jstring>(
        jni->CallStaticObjectMethod(deep, jni->GetStaticMethodID(deep, "outer", "(IZI)Ljava/lang/String;"),
                                    max, reverse ? JNI_TRUE : JNI_FALSE, skip));
    EXPECT_FALSE(jni->ExceptionCheck());
    return text(s);
  }
  std::string limited(int depth, int max, int limit) {
    auto s = static_cast<jstring>(jni->CallStaticObjectMethod(
        deep, jni->GetStaticMethodID(deep, "limited", "(III)Ljava/lang/String;"), depth, max, limit));
    EXPECT_FALSE(jni->ExceptionCheck());
    return text(s);
  }
  int size(int depth, int max, int start) {
    jint n =
        jni->CallStaticIntMethod(deep, jni->GetStaticMethodID(deep, "size", "(III)I"), depth, max, start);
    EXPECT_FALSE(jni->ExceptionCheck());
    return n;
  }
  std::string nameAt(int start, int index) {
    auto s = static_cast<jstring>(jni->CallStaticObjectMethod(
        deep, jni->GetStaticMethodID(deep, "nameAt", "(II)Ljava/lang/String;"), start, index));
    EXPECT_FALSE(jni->ExceptionCheck());
    return text(s);
  }
  std::string text(jstring s) {
    if (s == nullptr) return "<null>";
    const char* chars = jni->GetStringUTFChars(s, nullptr);
    std::string out = chars;
    jni->ReleaseStringUTFChars(s, chars);
    jni->DeleteLocalRef(s);
    return out;
  }
};

}  // namespace

TEST(Stacks, AtMostTheRequestedFramesAreCounted) {
  StacksFixture f;
  // 800 Java frames of size(), the native on top: the limit applies.
  EXPECT_EQ(f.size(800, 500, 0), 500);
  // 120 frames of size() plus the native: all of them fit.
  EXPECT_EQ(f.size(120, 500, 0), 121);
  // Starting at or beyond the frame count leaves no frame.
  EXPECT_EQ(f.size(3, 500, 4), 0);
  EXPECT_EQ(f.size(3, 500, 40), 0);
}

TEST(Stacks, SingleFrameRequestsCountTheSameFramesAsAFullCount) {
  StacksFixture f;
  // A request for one frame reads that frame instead of counting the whole
  // stack; the result must match the full count cut to one frame, also when
  // the start is exactly at or beyond the bottom (3 frames of size() and the
  // native make 4; 120 and the native 121).
  struct Case {
    int depth, start, expected;
  };
  for (const Case& c : {Case{3, 0, 1}, Case{3, 3, 1}, Case{3, 4, 0}, Case{3, 40, 0}, Case{120, 5, 1},
                        Case{120, 120, 1}, Case{120, 121, 0}}) {
    SCOPED_TRACE(testing::Message() << c.depth << " frames from " << c.start);
    EXPECT_EQ(f.size(c.depth, 1, c.start), c.expected);
    EXPECT_EQ(f.size(c.depth, 1, c.start), std::min(f.size(c.depth, 500, c.start), 1));
  }
}

TEST(Stacks, TheDepthOffsetSkipsTheTopFrames) {
  StacksFixture f;
  EXPECT_EQ(f.nameAt(0, 0), "frameName");
  EXPECT_EQ(f.nameAt(0, 1), "nameAt");
  EXPECT_EQ(f.nameAt(1, 0), "nameAt");
  // Past the bottom of the stack: the unknown frame, safe to use.
  EXPECT_EQ(f.nameAt(0, 9), "empty");
}

TEST(Stacks, TheThreadKeepsItsStackForTheCall) {
  StacksFixture f;
  jint bits = f.jni->CallStaticIntMethod(f.deep, f.jni->GetStaticMethodID(f.deep, "cached", "(I)I"), 10);
  ASSERT_FALSE(f.jni->ExceptionCheck());
  EXPECT_EQ(bits & 7, 7);
  // Ten frames of cached() below the native, which the offset skips.
  EXPECT_EQ(bits >> 4, 10);
}

TEST(Stacks, IterationWalksTheJavaStackInBothDirections) {
  StacksFixture f;
  // The native frame is skipped; the test thread has no Java frame below outer().
  EXPECT_EQ(f.walk(500, false, 1), "inner middle outer");
  EXPECT_EQ(f.walk(500, true, 1), "outer middle inner");
  // With the native frame, and cut to the two top frames.
  EXPECT_EQ(f.walk(500, false, 0), "frameNames* inner middle outer");
  EXPECT_EQ(f.walk(2, false, 0), "frameNames* inner");
  EXPECT_EQ(f.walk(2, true, 0), "inner frameNames*");
  EXPECT_EQ(f.walk(2, true, 2), "outer middle");
}

TEST(Stacks, IteratingAStackWithoutFramesVisitsNothing) {
  StacksFixture f;
  EXPECT_EQ(f.walk(500, false, 4), "");
  EXPECT_EQ(f.walk(500, true, 40), "");
}

TEST(Stacks, AReadForADepthLimitHoldsTheFramesOfOneWholeRead) {
  StacksFixture f;
  // limited() recurses `frames` times below the native, so a frame stands
  // at JVMTI depth d exactly when d <= frames. Rows sit on each side of the
  // sizes the read and its callers cut at: the throw memo's 256 frames, a
  // hit's 500, the default depth limit of 2,000, the spare buffers' 2,048
  // frames, and the 4,096 frames a read goes down for a limit.
  struct Case {
    int frames, max, limit;
    const char* has;
  };
  for (const Case& c :
       {Case{255, 500, 2000, "has 0"},  Case{256, 500, 2000, "has 0"},   Case{257, 500, 2000, "has 0"},
        Case{499, 500, 2000, "has 0"},  Case{500, 500, 2000, "has 0"},   Case{501, 500, 2000, "has 0"},
        Case{1999, 500, 2000, "has 0"}, Case{2000, 500, 2000, "has 1"},  Case{2001, 500, 2000, "has 1"},
        Case{29, 500, 30, "has 0"},     Case{30, 500, 30, "has 1"},      Case{31, 500, 30, "has 1"},
        Case{10, 500, 5, "has 1"},      Case{2047, 500, 2047, "has 1"},  Case{2048, 500, 2048, "has 1"},
        Case{2049, 500, 2049, "has 1"}, Case{2049, 500, 2050, "has 0"},  Case{4096, 500, 4096, "has 1"},
        Case{4095, 500, 4096, "has 0"}, Case{4097, 500, 4097, "has -1"}, Case{600, 500, 5000, "has -1"},
        Case{400, 500, 5000, "has 0"},  Case{3, 1, 2000, "has -1"},      Case{3, 2, 2000, "has 0"}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, at most " << c.max << ", limit " << c.limit);
    EXPECT_EQ(f.limited(c.frames, c.max, c.limit), c.has);
  }
}
