// The class-load manager over real class storage in a live JVM: class
// caches made through the storage layer, and the retransformation queue's
// lists picked from the JVM's loaded classes by their state bits.
#include <gtest/gtest.h>

#include <string>

#include "AppLogLines.h"
#include "JvmTest.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/ClassLoadManager.h"
#include "instrumentation/JavaIntrinsicManager.h"
#include "jvm/Class.h"
#include "jvm/Context.h"
#include "jvm/VMInstance.h"

namespace {

using CacheHandle = Zor::TypedStorage<ClassCache, Zor::Class, false>;

bool listed(Zor::Vector<Zor::Class>& classes, const std::string& name) {
  for (Zor::Class* cls : classes) {
    if (cls->internalName() == name) return true;
  }
  return false;
}

TEST(ClassLoadManagerLive, CachesComeFromClassStorageAndPendingClassesAreListedOnce) {
  ostrel_test::CapturingApp app;
  Zor::Context ctx(jvmtest::env());
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->enableTools());
  ASSERT_TRUE(vm->initialize(&ctx));
  JavaIntrinsicManager intrinsics(17);
  ClassLoadManager manager(intrinsics);
  ClassCache::initialize(&manager);

  Zor::Class list(&ctx, "java/util/ArrayList", false);
  ASSERT_NE(list, Zor::Null);
  {
    CacheHandle cache(list.storage());
    ASSERT_NE(cache, Zor::Null);
    EXPECT_EQ(cache->name, "java/util/ArrayList");
    EXPECT_EQ(cache->storageKey, "java/util/ArrayList@-2@");
    EXPECT_EQ(Zor::Class::storageKeyFunc(list, cache.get()), "java/util/ArrayList@-2@");
    cache->setState(ClassStates::Enqueued);
  }
  {
    // The same record through another handle.
    Zor::Class again(&ctx, "java/util/ArrayList", false);
    CacheHandle cache(again.storage());
    ASSERT_NE(cache, Zor::Null);
    EXPECT_TRUE(cache->hasState(ClassStates::Enqueued));
  }
  Zor::Vector<Zor::Class> first = manager.findRUvoPendingClasses(&ctx);
  EXPECT_TRUE(listed(first, "java/util/ArrayList"));
  Zor::Vector<Zor::Class> second = manager.findRUvoPendingClasses(&ctx);
  EXPECT_FALSE(listed(second, "java/util/ArrayList"));

  {
    CacheHandle cache(list.storage());
    cache->setState(ClassStates::Diri);
  }
  Zor::Vector<Zor::Class> removed = manager.removeInstrumentedClasses(&ctx);
  EXPECT_TRUE(listed(removed, "java/util/ArrayList"));
  Zor::Vector<Zor::Class> again = manager.removeInstrumentedClasses(&ctx);
  EXPECT_FALSE(listed(again, "java/util/ArrayList"));
  EXPECT_FALSE(ctx.hasException());
  ClassCache::initialize(nullptr);
}

}  // namespace
