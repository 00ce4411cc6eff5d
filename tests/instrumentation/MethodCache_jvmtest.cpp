// Method caches over real method storage in a live JVM: created through a
// method's storage with their class's cache as owner, handed the segments of
// an instrumentation scope only when they belong to the class's current
// code, and destroyed when their class is unloaded and purged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IsolatedLoader.h"
#include "JvmTest.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/InstrumentationSegments.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "jvm/Class.h"
#include "jvm/Context.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

namespace {

using ClassHandle = Zor::TypedStorage<ClassCache, Zor::Class, false>;

std::mutex purgedLock;
std::vector<std::string> purged;

// The real purge, with a note of what went.
void recordingPurge(void* object) {
  {
    std::lock_guard<std::mutex> lock(purgedLock);
    purged.push_back(static_cast<MethodCache*>(object)->name());
  }
  MethodCache::purgeCache(object);
}

Agent::PMethodInstrumentations pass(const char* name, const char* desc, int start, int end) {
  Agent::PMethodInstrumentations m;
  m.set_name(name);
  m.set_desc(desc);
  Agent::PInstrumentationSegment* s = m.add_segments();
  s->set_start(start);
  s->set_end(end);
  return m;
}

MethodInstSegments published(MethodCache& cache) {
  MethodCache::Segments::Scoped h = cache.instrumentationSegments();
  return h.valid() ? *h.operator->() : MethodInstSegments{0xDEAD};
}

// The layer's VM with its tools and the caches over method storage.
void initializeCaches(Zor::Context& ctx) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->enableTools());
  ASSERT_TRUE(vm->initialize(&ctx));
  ClassCache::initialize(nullptr);
  MethodCache::initialize();
}

TEST(MethodCacheLive, CachesComeFromMethodStorageTakeTheirSegmentsAndGoWithTheirClass) {
  Zor::Context ctx(jvmtest::env());
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_NO_FATAL_FAILURE(initializeCaches(ctx));
  ASSERT_EQ(Zor::Method::purgedFunc, &MethodCache::purgeCache);
  Zor::Method::registerStoragePurgedCallback(&recordingPurge);

  {
    Zor::Class cls(&ctx, jvmtest::loadIsolated("ostrel.test.Unloadable"), true);
    ASSERT_NE(cls, Zor::Null);
    ClassHandle classCache(cls.storage());
    ASSERT_NE(classCache, Zor::Null);
    Zor::Method work(cls, "work", "(I)I", false);
    Zor::Method other(cls, "other", "()I", false);
    ASSERT_NE(work, Zor::Null);
    ASSERT_NE(other, Zor::Null);

    // A cache from the method's storage, its class's cache as owner.
    MethodCache::Handle workCache(work.storage());
    ASSERT_NE(workCache, Zor::Null);
    EXPECT_EQ(workCache->owner(), classCache.get());
    EXPECT_STREQ(workCache->name(), "work");
    EXPECT_STREQ(workCache->desc(), "(I)I");
    EXPECT_EQ(Zor::Method::storageKeyFunc(work, workCache.get()), classCache->storageKey + "@work@(I)I@");
    {
      MethodCache::Handle again(work.storage());
      EXPECT_EQ(again.get(), workCache.get());
    }

    // The next scope hands segments only to caches created after this one
    // began: work's cache describes older code.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int patch = classCache->patchId.load();
    {
      ScopedInstrumentation scope(cls, classCache, ScopedInstrumentation::OTHER_RETRANSFORMATION);
      ASSERT_NE(scope.segments(), nullptr);
      scope.segments()->add(pass("work", "(I)I", 2, 5));
      scope.segments()->add(pass("other", "()I", 0, 3));
    }
    EXPECT_TRUE(classCache->hasPendingInstrumentations.load());
    ASSERT_NE(classCache->originals, nullptr);
    EXPECT_EQ(classCache->original(work), workCache.get());

    MethodCache::Handle otherCache(other.storage());
    ASSERT_NE(otherCache, Zor::Null);
    // Reading a cache hands the pending segments over first.
    otherCache->applyInstrumentations(other);
    EXPECT_EQ(published(*otherCache.get()), (MethodInstSegments{1, 0, 3}));
    EXPECT_TRUE(workCache->instrumentationSegments().isNull());
    EXPECT_FALSE(classCache->hasPendingInstrumentations.load());
    EXPECT_TRUE(classCache->pendingSegments.empty());
    EXPECT_EQ(classCache->patchId.load(), patch + 2);
    EXPECT_EQ(classCache->original(other), otherCache.get());
  }
  {
    std::lock_guard<std::mutex> lock(purgedLock);
    purged.clear();
  }
  ASSERT_TRUE(jvmtest::collectIsolated()) << "the isolated loader was not collected";
  vm->gc(&ctx);
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(purgedLock);
    gone = purged;
  }
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"<init>", "other", "work"}));
  EXPECT_FALSE(ctx.hasException());
  Zor::Method::registerStoragePurgedCallback(&MethodCache::purgeCache);
}

// A class loaded but not linked has no method list yet (GetClassMethods
// fails): the scope still opens and closes, and the failed call leaves no
// error behind in the context for the caller's next JVMTI check.
TEST(MethodCacheLive, AScopeOverAClassNotPreparedLeavesNoErrorInTheContext) {
  Zor::Context ctx(jvmtest::env());
  ASSERT_NO_FATAL_FAILURE(initializeCaches(ctx));
  Zor::Class cls(&ctx, jvmtest::loadIsolatedUnlinked("ostrel.test.Unloadable"), true);
  ASSERT_NE(cls, Zor::Null);
  ClassHandle classCache(cls.storage());
  ASSERT_NE(classCache, Zor::Null);
  ASSERT_FALSE(Zor::ContextState::hadError(&ctx));
  {
    ScopedInstrumentation scope(cls, classCache, ScopedInstrumentation::OTHER_RETRANSFORMATION);
    EXPECT_NE(scope.segments(), nullptr);
  }
  EXPECT_EQ(cls.methods().size(), 0) << "the class was prepared after all";
  EXPECT_FALSE(Zor::ContextState::hadError(&ctx));
  EXPECT_FALSE(ctx.hasException());
}

}  // namespace
