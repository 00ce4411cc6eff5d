// Stack iteration on a fake JVMTI whose calling thread has a known stack of
// method ids: the order in both directions, few JVMTI reads, nothing read
// for frames never looked at, and the unknown frame
// when the stack became shallower than counted.

#include "FakeJni.h"

#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct StackJvm : fake::Jvm {
  // Method id words of the calling thread's frames, top first.
  static std::vector<intptr_t> frames;
  // Frames the thread lost after GetFrameCount counted them.
  static int shrinkBy;
  static std::vector<jint> reads;  // start depths of GetStackTrace calls
  static std::vector<jint> sizes;  // their frame counts asked for
  static int counts;               // GetFrameCount calls

  StackJvm() {
    frames.clear();
    for (intptr_t i = 1; i <= 8; ++i) frames.push_back(0x1000 + i);
    shrinkBy = 0;
    reads.clear();
    sizes.clear();
    counts = 0;
    jvmtiTable.GetCurrentThread = [](jvmtiEnv*, jthread* out) -> jvmtiError {
      *out = static_cast<jthread>(current()->ref(42));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetFrameCount = [](jvmtiEnv*, jthread thread, jint* out) -> jvmtiError {
      if (thread != nullptr) return JVMTI_ERROR_INVALID_THREAD;
      ++counts;
      *out = static_cast<jint>(frames.size());
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetStackTrace = [](jvmtiEnv*, jthread thread, jint start, jint max, jvmtiFrameInfo* out,
                                  jint* got) -> jvmtiError {
      reads.push_back(start);
      sizes.push_back(max);
      if (thread != nullptr || max < 1) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      const jint now = static_cast<jint>(frames.size()) - shrinkBy;
      if (start >= now) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      jint n = 0;
      for (jint depth = start; depth < now && n < max; ++depth, ++n) {
        out[n].method = reinterpret_cast<jmethodID>(frames[static_cast<size_t>(depth)]);
        out[n].location = 10 * depth + 3;
      }
      *got = n;
      return JVMTI_ERROR_NONE;
    };
  }
};
std::vector<intptr_t> StackJvm::frames;
int StackJvm::shrinkBy = 0;
std::vector<jint> StackJvm::reads;
std::vector<jint> StackJvm::sizes;
int StackJvm::counts = 0;

intptr_t idOf(Zor::StackFrame& frame) {
  return reinterpret_cast<intptr_t>(frame.method().id());
}

}  // namespace

TEST(StackIterators, ForwardFromTheTopAndReverseFromTheDeepestFrame) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 2);
  // Frames 2..6: the thread's two top frames are skipped, five are asked for.
  Zor::Stack stack(&ctx, thread, 5, thread.depthOffset());
  ASSERT_EQ(stack.size(), 5);

  std::vector<intptr_t> forward;
  std::vector<int> indexes, locations;
  for (Zor::StackFrame& frame : stack) {
    forward.push_back(idOf(frame));
    indexes.push_back(frame.depth());
    locations.push_back(frame.location());
  }
  EXPECT_EQ(forward, (std::vector<intptr_t>{0x1003, 0x1004, 0x1005, 0x1006, 0x1007}));
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(locations, (std::vector<int>{23, 33, 43, 53, 63}));
  // One read of the five frames from the start depth.
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{2}));
  EXPECT_EQ(StackJvm::sizes, (std::vector<jint>{5}));

  StackJvm::reads.clear();
  std::vector<intptr_t> reverse;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) reverse.push_back(idOf(*it));
  EXPECT_EQ(reverse, (std::vector<intptr_t>{0x1007, 0x1006, 0x1005, 0x1004, 0x1003}));
  EXPECT_TRUE(StackJvm::reads.empty());  // frames read once are not read again
}

TEST(StackIterators, NoReadUntilAFrameIsLookedAtAndNoneForFramesAlreadyRead) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 0);
  Zor::Stack stack(&ctx, thread, 500, 0);
  ASSERT_EQ(stack.size(), 8);
  EXPECT_TRUE(StackJvm::reads.empty());  // counting reads no frame

  auto it = stack.begin();
  EXPECT_EQ(idOf(*it), 0x1001);
  EXPECT_EQ(it->location(), 3);
  EXPECT_EQ(StackJvm::reads.size(), 1u);
  // Moving on without looking reads nothing.
  ++it;
  ++it;
  EXPECT_EQ(StackJvm::reads.size(), 1u);
  EXPECT_EQ(it.index(), 2);
  EXPECT_EQ(idOf(*it), 0x1003);
  // A copy starts unbuilt: it builds its own frame from what was read.
  auto copy = it;
  EXPECT_EQ(idOf(*copy), 0x1003);
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{0}));
  EXPECT_TRUE(copy == it);
  EXPECT_FALSE(stack.begin() == it);
}

TEST(StackIterators, AStackWithoutFramesIsNeverRead) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 0);
  Zor::Stack beyond(&ctx, thread, 500, 8);
  EXPECT_EQ(beyond, Zor::Null);
  EXPECT_TRUE(beyond.begin() == beyond.end());
  EXPECT_TRUE(beyond.rbegin() == beyond.rend());
  int visited = 0;
  for (Zor::StackFrame& frame : Zor::Stack::invalid) visited += frame.depth() + 1;
  EXPECT_EQ(visited, 0);
  EXPECT_TRUE(StackJvm::reads.empty());
}

TEST(StackIterators, AFrameTheThreadNoLongerHasIsTheUnknownFrame) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 0);
  Zor::Stack stack(&ctx, thread, 500, 0);
  StackJvm::shrinkBy = 3;  // counted 8, 5 remain
  std::vector<intptr_t> ids;
  std::vector<int> indexes;
  for (Zor::StackFrame& frame : stack) {
    ids.push_back(frame.isEmpty() ? 0 : idOf(frame));
    indexes.push_back(frame.depth());
    if (frame.isEmpty()) {
      EXPECT_EQ(&frame.method(), &Zor::Method::invalid);
    }
  }
  EXPECT_EQ(ids, (std::vector<intptr_t>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0, 0, 0}));
  EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3, 4, -1, -1, -1}));
}

TEST(StackIterators, OneFrameIsCountedByReadingItNotTheWholeStack) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 0);
  struct Case {
    int start, size;
  };
  // 8 frames: the last one is at depth 7; from 8 on JVMTI refuses the start.
  for (const Case& c : {Case{0, 1}, Case{7, 1}, Case{8, 0}, Case{30, 0}}) {
    StackJvm::reads.clear();
    ctx.setErrorCode(JVMTI_ERROR_INTERNAL);
    Zor::Stack stack(&ctx, thread, 1, c.start);
    EXPECT_EQ(stack.size(), c.size) << c.start;
    EXPECT_EQ(stack == Zor::Null, c.size == 0) << c.start;
    // A start below the bottom is no error: the report simply has no frame.
    EXPECT_EQ(ctx.lastError(), JVMTI_ERROR_NONE) << c.start;
    EXPECT_EQ(StackJvm::reads, (std::vector<jint>{c.start})) << c.start;
  }
  EXPECT_EQ(StackJvm::counts, 0);
  // The frame read while counting is the one handed out: asking for it,
  // by index or through the iterators, walks the stack no second time.
  StackJvm::reads.clear();
  Zor::Stack stack(&ctx, thread, 1, 2);
  EXPECT_EQ(idOf(*stack.frame(0)), 0x1003);
  EXPECT_EQ(stack.frame(0)->location(), 23);
  EXPECT_EQ(idOf(*stack.begin()), 0x1003);
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{2}));
  // Nothing beyond that frame is read or handed out.
  EXPECT_TRUE(stack.frame(1)->isEmpty());
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{2}));
  // Below the bottom there is no frame to hand out, and none is read for it.
  StackJvm::reads.clear();
  Zor::Stack none(&ctx, thread, 1, 8);
  EXPECT_TRUE(none.frame(0)->isEmpty());
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{8}));
  // Larger requests still count.
  Zor::Stack larger(&ctx, thread, 2, 0);
  EXPECT_EQ(larger.size(), 2);
  EXPECT_EQ(StackJvm::counts, 1);
}

TEST(StackIterators, DeepStacksAreReadInCallsTwiceAsDeepNotFrameByFrame) {
  StackJvm jvm;
  StackJvm::frames.clear();
  for (intptr_t i = 1; i <= 100; ++i) StackJvm::frames.push_back(0x1000 + i);
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 0);
  struct Case {
    const char* what;
    int lookAt;  // frames looked at from the top; -1: every frame from the deepest up
    std::vector<jint> sizes;
  };
  const Case cases[] = {
      {"the top three", 3, {16}},
      {"all from the top", 100, {16, 32, 64, 100}},
      {"all from the deepest", -1, {100}},
  };
  for (const Case& c : cases) {
    StackJvm::reads.clear();
    StackJvm::sizes.clear();
    Zor::Stack stack(&ctx, thread, 500, 0);
    ASSERT_EQ(stack.size(), 100) << c.what;
    std::vector<intptr_t> ids;
    if (c.lookAt < 0) {
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) ids.push_back(idOf(*it));
    } else {
      for (auto it = stack.begin(); it != stack.end() && it.index() < c.lookAt; ++it)
        ids.push_back(idOf(*it));
    }
    const size_t seen = c.lookAt < 0 ? 100u : static_cast<size_t>(c.lookAt);
    ASSERT_EQ(ids.size(), seen) << c.what;
    for (size_t k = 0; k < seen; ++k) {
      const intptr_t expected =
          c.lookAt < 0 ? 0x1000 + 100 - static_cast<intptr_t>(k) : 0x1001 + static_cast<intptr_t>(k);
      EXPECT_EQ(ids[k], expected) << c.what << " " << k;
    }
    EXPECT_EQ(StackJvm::sizes, c.sizes) << c.what;
    EXPECT_EQ(StackJvm::reads, std::vector<jint>(c.sizes.size(), 0)) << c.what;
  }
}
