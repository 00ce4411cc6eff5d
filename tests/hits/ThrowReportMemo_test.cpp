// The exception reports remembered per stack: found only for exactly the
// shape they were decided for, never across a hash collision, dropped when
// the epoch moves, bounded, and safe with many threads at once.

#include "hits/ThrowReportMemo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "jvm/ThrowReportEpoch.h"

namespace {

jmethodID fakeMethod(uintptr_t n) {
  return reinterpret_cast<jmethodID>(0x1000 + n * 16);
}

// A stack of n frames whose methods and positions all derive from seed.
std::vector<Zor::ExFrameInfo> memoFrames(int n, uintptr_t seed) {
  std::vector<Zor::ExFrameInfo> frames;
  for (int i = 0; i < n; ++i) frames.emplace_back(fakeMethod(seed * 1000 + i), i * 3);
  return frames;
}

ThrowReportMemo::Shape shapeOf(const std::vector<Zor::ExFrameInfo>& frames) {
  ThrowReportMemo::Shape shape;
  shape.frames = frames.data();
  shape.count = static_cast<int>(frames.size());
  shape.catchFrame = Zor::ExFrameInfo(fakeMethod(7), 11);
  shape.depthOffset = 2;
  shape.switches = 1;
  shape.epoch = ThrowReportEpoch::current();
  return shape;
}

ThrowReportMemo::Report keyedReport(const std::string& className, int64_t contextHash) {
  ThrowReportMemo::Report report;
  report.outcome = ThrowReportMemo::Report::Outcome::kKeyed;
  report.key.set_class_name(className);
  report.key.set_instruction_index(5);
  report.contextHash = contextHash;
  report.firstUserFrame = 3;
  report.contextFrameIndex = 4;
  report.baseFrameIndex = 6;
  report.classLoaderIndex = 2;
  report.classNameHash = 99;
  return report;
}

uint64_t everyShapeCollides(const ThrowReportMemo::Shape&) {
  return 42;
}

// Hashes that differ by the stack's depth and all pick the first set.
uint64_t oneSetByDepth(const ThrowReportMemo::Shape& shape) {
  return static_cast<uint64_t>(shape.count) * (ThrowReportMemo::kSlots / ThrowReportMemo::kWays);
}

}  // namespace

TEST(ThrowReportMemo, FindsAReportOnlyForTheShapeItWasDecidedFor) {
  // A short stack's frames are kept in the slot, a deeper one's apart.
  for (const int depth : {ThrowReportMemo::kInlineFrames, 40}) {
    for (auto hasher :
         {static_cast<uint64_t (*)(const ThrowReportMemo::Shape&)>(nullptr), &everyShapeCollides}) {
      SCOPED_TRACE(hasher == nullptr ? "the shapes' own hash" : "every shape with one hash");
      SCOPED_TRACE(depth);
      ThrowReportMemo memo(hasher);
      const std::vector<Zor::ExFrameInfo> frames = memoFrames(depth, 1);
      const ThrowReportMemo::Shape kept = shapeOf(frames);
      memo.remember(kept, keyedReport("Lp/Kept;", 77));

      ThrowReportMemo::Report found;
      ASSERT_TRUE(memo.find(shapeOf(memoFrames(depth, 1)), found));
      EXPECT_EQ(found.outcome, ThrowReportMemo::Report::Outcome::kKeyed);
      EXPECT_EQ(found.key.class_name(), "Lp/Kept;");
      EXPECT_EQ(found.key.instruction_index(), 5);
      EXPECT_EQ(found.contextHash, 77);
      EXPECT_EQ(found.firstUserFrame, 3);
      EXPECT_EQ(found.contextFrameIndex, 4);
      EXPECT_EQ(found.baseFrameIndex, 6);
      EXPECT_EQ(found.classLoaderIndex, 2);
      EXPECT_EQ(found.classNameHash, 99u);

      // Each change of what determines the report is another shape; with one
      // hash for all, only the comparison of the whole shape tells them apart.
      struct Case {
        const char* what;
        void (*change)(std::vector<Zor::ExFrameInfo>& frames, ThrowReportMemo::Shape& shape);
      };
      const Case cases[] = {
          {"the deepest frame's position", [](auto& f, auto&) { f.back().location += 1; }},
          {"the deepest frame's method", [](auto& f, auto&) { f.back().method = fakeMethod(5); }},
          {"the top frame's position", [](auto& f, auto&) { f.front().location = 100; }},
          {"one frame fewer", [](auto& f, auto& s) { s.count = static_cast<int>(f.size()) - 1; }},
          {"the catch frame's position", [](auto&, auto& s) { s.catchFrame.location = 12; }},
          {"no catch frame", [](auto&, auto& s) { s.catchFrame = Zor::ExFrameInfo(); }},
          {"the depth offset", [](auto&, auto& s) { s.depthOffset = 0; }},
          {"the switches", [](auto&, auto& s) { s.switches = 3; }},
      };
      for (const Case& c : cases) {
        std::vector<Zor::ExFrameInfo> other = memoFrames(depth, 1);
        ThrowReportMemo::Shape shape = shapeOf(other);
        c.change(other, shape);
        shape.frames = other.data();
        found = ThrowReportMemo::Report();
        EXPECT_FALSE(memo.find(shape, found)) << c.what;
        EXPECT_NE(found.key.class_name(), "Lp/Kept;") << c.what;
      }
    }
  }
}

TEST(ThrowReportMemo, ANewReportOfTheSameHashReplacesTheOld) {
  ThrowReportMemo memo(&everyShapeCollides);
  const std::vector<Zor::ExFrameInfo> first = memoFrames(3, 1);
  const std::vector<Zor::ExFrameInfo> second = memoFrames(300 / 3, 2);
  ThrowReportMemo::Report stopped;
  stopped.outcome = ThrowReportMemo::Report::Outcome::kStopped;
  memo.remember(shapeOf(first), stopped);
  memo.remember(shapeOf(second), keyedReport("Lp/Second;", 1));
  ThrowReportMemo::Report found;
  EXPECT_FALSE(memo.find(shapeOf(first), found));
  ASSERT_TRUE(memo.find(shapeOf(second), found));
  EXPECT_EQ(found.key.class_name(), "Lp/Second;");
  // And back: a short stack's frames go into the slot itself, and a stack
  // just too deep for it reuses the room the deep one left.
  memo.remember(shapeOf(first), stopped);
  ASSERT_TRUE(memo.find(shapeOf(first), found));
  EXPECT_EQ(found.outcome, ThrowReportMemo::Report::Outcome::kStopped);
  const std::vector<Zor::ExFrameInfo> third = memoFrames(ThrowReportMemo::kInlineFrames + 1, 3);
  memo.remember(shapeOf(third), keyedReport("Lp/Third;", 3));
  EXPECT_FALSE(memo.find(shapeOf(first), found));
  EXPECT_FALSE(memo.find(shapeOf(second), found));
  ASSERT_TRUE(memo.find(shapeOf(third), found));
  EXPECT_EQ(found.key.class_name(), "Lp/Third;");
  EXPECT_EQ(memo.size(), 1u);
}

TEST(ThrowReportMemo, ASetKeepsAsManyReportsAsItHasWaysAndGivesItsSlotsInTurn) {
  ThrowReportMemo memo(&oneSetByDepth);
  std::vector<std::vector<Zor::ExFrameInfo>> stacks;
  for (int depth = 1; depth <= static_cast<int>(ThrowReportMemo::kWays) + 1; ++depth) {
    stacks.push_back(memoFrames(depth, 6));
  }
  const auto foundCount = [&] {
    size_t n = 0;
    ThrowReportMemo::Report found;
    for (const auto& frames : stacks) {
      if (memo.find(shapeOf(frames), found)) {
        ++n;
        EXPECT_EQ(found.firstUserFrame, static_cast<int>(frames.size()));
      }
    }
    return n;
  };
  for (size_t i = 0; i < ThrowReportMemo::kWays; ++i) {
    ThrowReportMemo::Report report = keyedReport("Lp/Way;", 1);
    report.firstUserFrame = static_cast<int>(stacks[i].size());
    memo.remember(shapeOf(stacks[i]), report);
  }
  EXPECT_EQ(foundCount(), ThrowReportMemo::kWays);
  // One more than the set holds: it takes one slot, the others stay.
  ThrowReportMemo::Report last = keyedReport("Lp/Way;", 1);
  last.firstUserFrame = static_cast<int>(stacks.back().size());
  memo.remember(shapeOf(stacks.back()), last);
  ThrowReportMemo::Report found;
  EXPECT_TRUE(memo.find(shapeOf(stacks.back()), found));
  EXPECT_EQ(foundCount(), ThrowReportMemo::kWays);
  EXPECT_EQ(memo.size(), ThrowReportMemo::kWays);
}

TEST(ThrowReportMemo, AMovedEpochDropsEveryReportAndOneDecidedBeforeTheMoveIsNeverFound) {
  ThrowReportMemo memo;
  const std::vector<Zor::ExFrameInfo> frames = memoFrames(10, 3);
  memo.remember(shapeOf(frames), keyedReport("Lp/A;", 1));
  ThrowReportMemo::Report found;
  ASSERT_TRUE(memo.find(shapeOf(frames), found));
  EXPECT_EQ(memo.size(), 1u);

  ThrowReportMemo::forgetAll();
  EXPECT_FALSE(memo.find(shapeOf(frames), found));
  EXPECT_EQ(memo.size(), 0u);

  // The stack was read, then a filter or a class changed while the report
  // was being decided: what is remembered then is of the old epoch.
  ThrowReportMemo::Shape readBefore = shapeOf(frames);
  ThrowReportEpoch::advance();
  memo.remember(readBefore, keyedReport("Lp/Stale;", 2));
  EXPECT_FALSE(memo.find(shapeOf(frames), found));
  memo.remember(shapeOf(frames), keyedReport("Lp/Fresh;", 3));
  ASSERT_TRUE(memo.find(shapeOf(frames), found));
  EXPECT_EQ(found.key.class_name(), "Lp/Fresh;");
}

TEST(ThrowReportMemo, StaysWithinItsSlotsAndKeepsNoStackDeeperThanItsLimit) {
  ThrowReportMemo memo;
  ThrowReportMemo::forgetAll();
  for (uintptr_t seed = 0; seed < 3 * ThrowReportMemo::kSlots; ++seed) {
    const std::vector<Zor::ExFrameInfo> frames = memoFrames(4, seed + 10);
    memo.remember(shapeOf(frames), keyedReport("Lp/Many;", static_cast<int64_t>(seed)));
  }
  EXPECT_LE(memo.size(), ThrowReportMemo::kSlots);
  EXPECT_GT(memo.size(), ThrowReportMemo::kSlots / 2);

  ThrowReportMemo small;
  ThrowReportMemo::Report found;
  const std::vector<Zor::ExFrameInfo> deepest = memoFrames(ThrowReportMemo::kMaxFrames, 4);
  const std::vector<Zor::ExFrameInfo> tooDeep = memoFrames(ThrowReportMemo::kMaxFrames + 1, 5);
  small.remember(shapeOf(deepest), keyedReport("Lp/Deepest;", 1));
  small.remember(shapeOf(tooDeep), keyedReport("Lp/TooDeep;", 2));
  EXPECT_TRUE(small.find(shapeOf(deepest), found));
  EXPECT_FALSE(small.find(shapeOf(tooDeep), found));
  const std::vector<Zor::ExFrameInfo> none;
  small.remember(shapeOf(none), keyedReport("Lp/Empty;", 3));
  EXPECT_FALSE(small.find(shapeOf(none), found));
  EXPECT_EQ(small.size(), 1u);
}

TEST(ThrowReportMemo, ThreadsThatShareSlotsNeverGetAnotherStacksReport) {
  // One set for every stack, many threads remembering and finding at once:
  // a found report is always its own shape's (a busy slot is only a miss).
  for (auto hasher : {&everyShapeCollides, &oneSetByDepth}) {
    SCOPED_TRACE(hasher == &everyShapeCollides ? "one hash" : "one set");
    ThrowReportMemo memo(hasher);
    constexpr int kThreads = 8;
    std::atomic<long> foundCount{0};
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < 4000; ++n) {
          const uintptr_t seed = static_cast<uintptr_t>((t * 7 + n) % 5);
          const std::vector<Zor::ExFrameInfo> frames = memoFrames(8 + static_cast<int>(seed), seed);
          const std::string name = "Lp/S" + std::to_string(seed) + ";";
          // Found before it is remembered (another thread's) and after.
          for (int pass = 0; pass < 2; ++pass) {
            ThrowReportMemo::Report found;
            if (memo.find(shapeOf(frames), found)) {
              foundCount.fetch_add(1);
              if (found.key.class_name() != name || found.contextHash != static_cast<int64_t>(seed)) {
                wrong.fetch_add(1);
              }
            } else if (pass == 0) {
              memo.remember(shapeOf(frames), keyedReport(name, static_cast<int64_t>(seed)));
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(foundCount.load(), 0);
  }
}
