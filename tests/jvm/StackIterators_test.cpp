// Stack iteration on a fake JVMTI whose calling thread has a known stack of
// method ids: the order in both directions, one JVMTI read per visited
// position, nothing read for frames never looked at, and the unknown frame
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
  static int counts;               // GetFrameCount calls

  StackJvm() {
    frames.clear();
    for (intptr_t i = 1; i <= 8; ++i) frames.push_back(0x1000 + i);
    shrinkBy = 0;
    reads.clear();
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
      if (thread != nullptr || max != 1) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      const jint now = static_cast<jint>(frames.size()) - shrinkBy;
      if (start >= now) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      out[0].method = reinterpret_cast<jmethodID>(frames[static_cast<size_t>(start)]);
      out[0].location = 10 * start + 3;
      *got = 1;
      return JVMTI_ERROR_NONE;
    };
  }
};
std::vector<intptr_t> StackJvm::frames;
int StackJvm::shrinkBy = 0;
std::vector<jint> StackJvm::reads;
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
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{2, 3, 4, 5, 6}));

  StackJvm::reads.clear();
  std::vector<intptr_t> reverse;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) reverse.push_back(idOf(*it));
  EXPECT_EQ(reverse, (std::vector<intptr_t>{0x1007, 0x1006, 0x1005, 0x1004, 0x1003}));
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{6, 5, 4, 3, 2}));
}

TEST(StackIterators, OneReadPerPositionAndNoneForFramesNotLookedAt) {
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
  // A copy starts unbuilt: its own read of the same position.
  auto copy = it;
  EXPECT_EQ(idOf(*copy), 0x1003);
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{0, 2, 2}));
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
  // The frame itself is read when asked for, as for any stack.
  StackJvm::reads.clear();
  Zor::Stack stack(&ctx, thread, 1, 2);
  EXPECT_EQ(idOf(*stack.frame(0)), 0x1003);
  EXPECT_EQ(StackJvm::reads, (std::vector<jint>{2, 2}));
  // Larger requests still count.
  Zor::Stack larger(&ctx, thread, 2, 0);
  EXPECT_EQ(larger.size(), 2);
  EXPECT_EQ(StackJvm::counts, 1);
}
