// Instrumentation segments: merging a new pass into earlier segments, the
// hand-over to a method cache once per segments version, and a scope that
// has nothing to hand over.

#include "instrumentation/InstrumentationSegments.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "instrumentation/ClassCache.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "jvm/AppLogLines.h"
#include "jvm/Class.h"

namespace {

using Pairs = std::vector<std::pair<int, int>>;

Agent::PMethodInstrumentations pass(const char* name, const char* desc, const Pairs& segments) {
  Agent::PMethodInstrumentations m;
  m.set_name(name);
  m.set_desc(desc);
  for (const auto& s : segments) {
    Agent::PInstrumentationSegment* added = m.add_segments();
    added->set_start(s.first);
    added->set_end(s.second);
  }
  return m;
}

Pairs entry(const InstrumentationSegments& segments, const std::string& key) {
  Pairs out;
  const Agent::PMethodInstrumentations* m = segments.find(key);
  if (m == nullptr) return out;
  for (const auto& s : m->segments()) out.emplace_back(s.start(), s.end());
  return out;
}

MethodInstSegments published(const MethodCache& cache) {
  MethodCache::Segments::Scoped h = cache.instrumentationSegments();
  return h.valid() ? *h.operator->() : MethodInstSegments{0xDEAD};
}

TEST(InstrumentationSegments, ANewPassMergesIntoEarlierSegments) {
  struct Case {
    Pairs earlier, added, merged;
  };
  const std::vector<Case> cases = {
      // New code in front moves the earlier segment up.
      {{{10, 20}}, {{5, 8}}, {{5, 8}, {13, 23}}},
      // New code right at the earlier segment's start joins it.
      {{{10, 20}}, {{10, 14}}, {{10, 24}}},
      // New code after it.
      {{{10, 20}}, {{30, 35}}, {{10, 20}, {30, 35}}},
      // New code right after the last earlier segment is not joined.
      {{{10, 20}}, {{20, 25}}, {{10, 20}, {20, 25}}},
      // ... but it is when another earlier segment follows.
      {{{10, 20}, {40, 50}}, {{20, 25}}, {{10, 25}, {45, 55}}},
  };
  for (const Case& c : cases) {
    InstrumentationSegments segments;
    segments.add(pass("run", "()V", c.earlier));
    segments.add(pass("run", "()V", c.added));
    EXPECT_EQ(entry(segments, "run()V"), c.merged);
  }
}

TEST(InstrumentationSegments, APassWithoutSegmentsChangesNothingAndMethodsStayApart) {
  InstrumentationSegments segments;
  segments.add(pass("run", "()V", {}));
  EXPECT_TRUE(segments.empty());
  segments.add(pass("run", "()V", {{10, 20}}));
  segments.add(pass("run", "(I)V", {{5, 8}}));
  segments.add(pass("run", "()V", {}));
  EXPECT_EQ(segments.size(), 2u);
  EXPECT_EQ(entry(segments, "run()V"), (Pairs{{10, 20}}));
  EXPECT_EQ(entry(segments, "run(I)V"), (Pairs{{5, 8}}));
}

TEST(InstrumentationSegments, ApplyHandsAnEntryOverOnceAndLeavesOtherCachesUntouched) {
  InstrumentationSegments segments;
  segments.add(pass("run", "()V", {{10, 14}, {20, 25}}));
  MethodCache other(nullptr, "stop", "()V", 2);
  segments.apply("stop()V", other);
  EXPECT_TRUE(other.instrumentationSegments().isNull());
  EXPECT_EQ(segments.size(), 1u);

  MethodCache run(nullptr, "run", "()V", 1);
  segments.apply("run()V", run);
  EXPECT_EQ(published(run), (MethodInstSegments{2, 10, 14, 20, 25}));
  EXPECT_TRUE(segments.empty());
}

TEST(InstrumentationSegments, ASecondHandOverWithinOneVersionIsRefused) {
  ostrel_test::CapturingApp app;
  MethodCache cache(nullptr, "run", "()V", 1);
  const uint16_t first[] = {1, 10, 14};
  const uint16_t second[] = {1, 30, 31};
  cache.setInstrumentationSegments(first);
  cache.setInstrumentationSegments(second);
  EXPECT_EQ(published(cache), (MethodInstSegments{1, 10, 14}));
  EXPECT_EQ(app.log.others,
            (std::vector<std::string>{"WARN: MC: Tried to set valid instrumentation segments: run()V: 0"}));
  // A new version of the method's code takes segments again.
  cache.invalidate();
  cache.setInstrumentationSegments(nullptr);
  EXPECT_EQ(published(cache), MethodInstSegments{});
  EXPECT_EQ(app.log.others.size(), 1u);
}

TEST(ScopedInstrumentation, NothingPendingOnAClassWithOriginalsOnlyTakesTheLock) {
  ClassCache cache(1, "a/B");
  auto* originals = new ScopedInstrumentation::Originals();
  ASSERT_TRUE(cache.adoptOriginals(originals));
  Zor::Class cls(nullptr);
  const int patch = cache.patchId.load();
  {
    ScopedInstrumentation scope(cls, &cache, ScopedInstrumentation::APPLY_PENDING);
    EXPECT_TRUE(cache.hasState(ClassStates::InstrumentationLocked));
    EXPECT_EQ(scope.patchId(), patch + 1);
    EXPECT_EQ(scope.segments(), nullptr);
  }
  EXPECT_FALSE(cache.hasState(ClassStates::InstrumentationLocked));
  EXPECT_EQ(cache.patchId.load(), patch + 1);
  EXPECT_EQ(cache.originals, originals);
  EXPECT_TRUE(originals->empty());
  EXPECT_FALSE(cache.hasPendingInstrumentations.load());
  // Reading a method cache of the class with nothing pending takes no lock.
  cache.applyPendingInstrumentations(cls);
  EXPECT_EQ(cache.patchId.load(), patch + 1);
}

}  // namespace
