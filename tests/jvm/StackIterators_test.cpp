// Stack iteration on a fake JVMTI whose calling thread has a known stack of
// method ids: the order in both directions, few JVMTI reads, nothing read
// for frames never looked at, the unknown frame when the stack became
// shallower than counted, and the one read of a stack with a depth limit.

#include "FakeStack.h"

#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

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
  StackJvm::deepen(100);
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

TEST(StackIterators, ADepthLimitIsAnsweredByTheOneReadThatTakesEveryFrame) {
  StackJvm jvm;
  StackJvm::deepen(100);
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 2);
  constexpr int kUnknown = -1;
  struct Case {
    int maxDepth, start, limit;
    jint asked;  // frames the one read asks for
    int size;    // frames of the stack
    int answer;  // hasFrameAt(limit)
  };
  // 100 frames at JVMTI depths 0..99.
  const Case cases[] = {
      {50, 2, 30, 50, 50, 1},                           // the limit lies among the frames wanted anyway
      {50, 2, 99, 98, 50, 1},                           // the deepest frame is the limit
      {50, 2, 100, 99, 50, 0},                          // one past the deepest frame
      {500, 2, 2000, 1999, 98, 0},                      // a shallow stack, a distant limit
      {500, 0, Zor::Stack::kLargestRead, 500, 100, 0},  // too far to read, but the bottom was seen
      {50, 0, 5000, 50, 50, kUnknown},                  // too far to read, and the bottom was not
      {50, 120, 200, 81, 0, 0},                         // a start below the bottom: no frame
      {50, 120, 60, 50, 0, kUnknown},                   // ... nor can it tell above the start
  };
  for (const Case& c : cases) {
    StackJvm::reads.clear();
    StackJvm::sizes.clear();
    const int countsBefore = StackJvm::counts;
    ctx.setErrorCode(JVMTI_ERROR_INTERNAL);
    Zor::Stack stack(&ctx, thread, c.maxDepth, c.start, c.limit);
    const std::string what = std::to_string(c.start) + "/" + std::to_string(c.limit);
    EXPECT_EQ(ctx.lastError(), JVMTI_ERROR_NONE) << what;
    EXPECT_EQ(stack.size(), c.size) << what;
    EXPECT_EQ(stack.hasFrameAt(c.limit), c.answer) << what;
    std::vector<intptr_t> ids;
    for (Zor::StackFrame& frame : stack) ids.push_back(idOf(frame));
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) ids.push_back(idOf(*it));
    ASSERT_EQ(ids.size(), 2u * static_cast<size_t>(c.size)) << what;
    for (int k = 0; k < c.size; ++k) {
      EXPECT_EQ(ids[static_cast<size_t>(k)], 0x1001 + c.start + k) << what;
      EXPECT_EQ(ids[static_cast<size_t>(2 * c.size - 1 - k)], 0x1001 + c.start + k) << what;
    }
    // One read, nothing counted, nothing read again by either walk.
    EXPECT_EQ(StackJvm::reads, std::vector<jint>{c.start}) << what;
    EXPECT_EQ(StackJvm::sizes, std::vector<jint>{c.asked}) << what;
    EXPECT_EQ(StackJvm::counts, countsBefore) << what;
    // What it tells is what the one-frame read at the limit says, and its
    // size what counting says.
    if (c.answer != kUnknown) {
      Zor::Stack probe(&ctx, thread, 1, c.limit);
      EXPECT_EQ(probe != Zor::Null, c.answer == 1) << what;
    }
    EXPECT_EQ(Zor::Stack(&ctx, thread, c.maxDepth, c.start).size(), c.size) << what;
  }
}

TEST(StackIterators, TheThreadKeepsTheStackReadWithADepthLimitForLaterRequests) {
  StackJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 2);
  Zor::Stack& first = thread.currentStack(500, 0, 7);
  EXPECT_EQ(first.size(), 6);
  EXPECT_EQ(first.hasFrameAt(7), 1);
  EXPECT_EQ(first.hasFrameAt(8), 0);
  // Requests for as many frames or fewer from the same start get that stack.
  EXPECT_EQ(&thread.currentStack(500, 0), &first);
  EXPECT_EQ(&thread.currentStack(3, 0), &first);
  EXPECT_EQ(idOf(*first.frame(5)), 0x1008);
  EXPECT_EQ(StackJvm::reads.size(), 1u);
  EXPECT_EQ(StackJvm::counts, 0);
  // A stack the thread counted before answers the depth check from the count.
  Zor::Thread counted(&ctx, 2);
  Zor::Stack& byCount = counted.currentStack(500, 0);
  EXPECT_EQ(&counted.currentStack(500, 0, 7), &byCount);
  EXPECT_EQ(byCount.hasFrameAt(7), 1);
  EXPECT_EQ(byCount.hasFrameAt(8), 0);
  EXPECT_EQ(StackJvm::counts, 1);
  EXPECT_EQ(StackJvm::reads.size(), 1u);
}

// A read to the depth limit (2,001 frames asked) goes into a spare buffer
// kept by the process: stacks alive together never share one, a dead
// stack's buffer serves the next read, and no more than four are kept.
TEST(StackIterators, StacksAliveTogetherHaveTheirOwnRoomAndLeaveItToLaterReads) {
  StackJvm jvm;
  StackJvm::deepen(100);
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 2);
  constexpr int kTogether = 6;
  std::vector<std::unique_ptr<Zor::Stack>> stacks;
  for (int start = 0; start < kTogether; ++start)
    stacks.push_back(std::make_unique<Zor::Stack>(&ctx, thread, 500, start, 2000));
  EXPECT_EQ(Zor::Stack::spareBuffersKept(), 0);
  ASSERT_EQ(StackJvm::rooms.size(), static_cast<size_t>(kTogether));
  EXPECT_EQ(std::set<jvmtiFrameInfo*>(StackJvm::rooms.begin(), StackJvm::rooms.end()).size(),
            static_cast<size_t>(kTogether));
  // Each still holds the frames it read.
  for (int start = 0; start < kTogether; ++start) {
    Zor::Stack& stack = *stacks[static_cast<size_t>(start)];
    ASSERT_EQ(stack.size(), 100 - start);
    int k = 0;
    for (Zor::StackFrame& frame : stack) EXPECT_EQ(idOf(frame), 0x1001 + start + k++) << start;
  }
  const std::vector<jvmtiFrameInfo*> used = StackJvm::rooms;
  stacks.clear();
  EXPECT_EQ(Zor::Stack::spareBuffersKept(), 4);

  struct Case {
    const char* what;
    int maxDepth, start, limit;
    bool spare;  // read into a kept buffer
  };
  const Case cases[] = {
      {"to the depth limit", 500, 3, 2000, true},
      {"farther than a spare holds", 500, 0, 3000, false},
      {"one frame", 1, 4, -1, false},
  };
  for (const Case& c : cases) {
    StackJvm::rooms.clear();
    {
      Zor::Stack stack(&ctx, thread, c.maxDepth, c.start, c.limit);
      EXPECT_EQ(idOf(*stack.begin()), 0x1001 + c.start) << c.what;
      ASSERT_EQ(StackJvm::rooms.size(), 1u) << c.what;
      if (c.spare) {
        EXPECT_EQ(std::count(used.begin(), used.end(), StackJvm::rooms[0]), 1) << c.what;
      }
      EXPECT_EQ(Zor::Stack::spareBuffersKept(), c.spare ? 3 : 4) << c.what;
    }
    EXPECT_EQ(Zor::Stack::spareBuffersKept(), 4) << c.what;
  }
}

// The handle holds its stack in place: a request it cannot answer ends the
// stack it held (whose frames, past the spare buffers' size, sat on the
// heap) before the next is read, a stack with no frames leaves none held,
// and the handle's end ends the last one (the sanitizer build finds a
// stack never ended by the memory it keeps).
TEST(StackIterators, TheThreadEndsEachStackItHeldBeforeReadingTheNext) {
  StackJvm jvm;
  StackJvm::deepen(3000);
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  Zor::Thread thread(&ctx, 2);
  Zor::Stack& deep = thread.currentStack(500, 0, 2900);
  ASSERT_EQ(deep.size(), 500);
  EXPECT_EQ(deep.hasFrameAt(2900), 1);
  ASSERT_EQ(StackJvm::sizes, (std::vector<jint>{2899}));
  // More frames from the same start: read again, in the same place.
  Zor::Stack& wider = thread.currentStack(600, 0, 2900);
  EXPECT_EQ(&wider, &deep);
  EXPECT_EQ(wider.size(), 600);
  EXPECT_EQ(idOf(*wider.frame(599)), 0x1001 + 2 + 599);
  EXPECT_EQ(StackJvm::sizes, (std::vector<jint>{2899, 2899}));
  // Past the bottom: no frames, the invalid stack, and nothing read again.
  Zor::Thread below(&ctx, 3000);
  EXPECT_EQ(&below.currentStack(500, 0, 2900), &Zor::Stack::invalid);
  EXPECT_EQ(&below.currentStack(500, 0), &Zor::Stack::invalid);
  EXPECT_EQ(StackJvm::sizes.size(), 3u);
}
