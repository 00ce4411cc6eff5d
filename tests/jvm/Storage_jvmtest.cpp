// Native storage in a live JVM: class words in java.lang.Class.idx$ (added
// by the test agent while the class loads), method words by jmethodID, two
// threads on one class, an abandoned creator, a stale method word, a method
// found again without its class's reset check, and the purge of classes
// whose loader died.

#include "IsolatedLoader.h"
#include "JvmTest.h"

#include "jvm/Class.h"
#include "jvm/Method.h"
#include "jvm/Storage.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/VmStorage.h"
#include "platform/GrowablePointersArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

Zor::VM::Instance* vm() {
  return Zor::VM::Instance::inst();
}

std::atomic<int> classCachesBuilt{0};
std::atomic<int> headStorageChecks{0};
std::mutex purgedLock;
std::vector<std::string> purged;

struct TestClassCache {
  explicit TestClassCache(Zor::Class& cls) : name(cls.internalName()) {
    // Long enough for a second thread to find the creation marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++classCachesBuilt;
  }
  std::string name;
};

struct TestMethodCache {
  explicit TestMethodCache(Zor::Method& m) : name(m.name() != nullptr ? m.name() : "") {}
  std::string name;
};

using ClassCache = Zor::TypedStorage<TestClassCache, Zor::Class, false>;
using MethodCache = Zor::TypedStorage<TestMethodCache, Zor::Method, true>;

// What the class and method caches of the instrumentation engine register.
void registerCaches() {
  Zor::Class::registerStoragePurgedCallback([](void* o) {
    auto* cache = static_cast<TestClassCache*>(o);
    std::lock_guard<std::mutex> lock(purgedLock);
    purged.push_back("class " + cache->name);
    cache->~TestClassCache();
  });
  Zor::Method::registerStoragePurgedCallback([](void* o) {
    auto* cache = static_cast<TestMethodCache*>(o);
    std::lock_guard<std::mutex> lock(purgedLock);
    purged.push_back("method " + cache->name);
    cache->~TestMethodCache();
  });
  // A method's block joins its class's chain, so the class's cache comes first.
  Zor::Method::registerCreateHeadStorageFunc([](Zor::Method& m) {
    ++headStorageChecks;
    Zor::Class& owner = m.declaringClass();
    if (owner != Zor::Null) ClassCache cache{owner.storage()};
  });
}

class Storage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Zor::Context ctx(jvmtest::env());
    ASSERT_TRUE(vm()->enableTools());
    ASSERT_TRUE(vm()->initialize(&ctx));
    registerCaches();
  }
  void SetUp() override { ASSERT_NE(vm()->storage(), nullptr); }

  jint idx(jclass cls) {
    JNIEnv* jni = jvmtest::env();
    jclass type = jni->FindClass("java/lang/Class");
    jint value = jni->GetIntField(cls, jni->GetFieldID(type, "idx$", "I"));
    jni->DeleteLocalRef(type);
    return value;
  }
};

// A global reference that other threads can use; the caller deletes it.
jclass globalClass(const char* name) {
  JNIEnv* jni = jvmtest::env();
  jclass local = jni->FindClass(name);
  if (local == nullptr) return nullptr;
  auto global = static_cast<jclass>(jni->NewGlobalRef(local));
  jni->DeleteLocalRef(local);
  return global;
}

}  // namespace

TEST_F(Storage, TheClassWordIsTheMirrorFieldAndEveryHandleFindsTheBlock) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class cls(&ctx, std::string("ostrel/test/Fields"), false);
  ASSERT_NE(cls, Zor::Null);
  EXPECT_EQ(idx(cls.reference()), 0);
  EXPECT_TRUE(vm()->classPrepared(cls));  // nothing to clear in a new mirror
  ClassCache cache{cls.storage()};
  ASSERT_NE(cache, Zor::Null);
  EXPECT_EQ(cache->name, "ostrel/test/Fields");
  jint word = idx(cls.reference());
  EXPECT_GT(word, 0);
  EXPECT_NE(Zor::Class::cache.get(word - 1), nullptr);

  Zor::Class other(&ctx, std::string("ostrel/test/Fields"), false);
  ClassCache read{other.constStorage()};
  EXPECT_EQ(read.get(), cache.get());
  ClassCache again{cls.storage()};  // the same handle asked twice
  EXPECT_EQ(again.get(), cache.get());
  // An array class has a mirror, and so a word, of its own.
  Zor::Class array(&ctx, std::string("[Lostrel/test/Fields;"), false);
  ASSERT_NE(array, Zor::Null);
  ClassCache arrayCache{array.storage()};
  ASSERT_NE(arrayCache, Zor::Null);
  EXPECT_NE(arrayCache.get(), cache.get());
  EXPECT_EQ(arrayCache->name, "[Lostrel/test/Fields;");
  EXPECT_GT(idx(array.reference()), 0);
  EXPECT_NE(idx(array.reference()), word);
  // A class that nobody gave storage has none to read.
  Zor::Class untouched(&ctx, std::string("ostrel/test/Deep"), false);
  ClassCache none{untouched.constStorage()};
  EXPECT_EQ(none, Zor::Null);
  EXPECT_EQ(idx(untouched.reference()), 0);
}

TEST_F(Storage, TwoThreadsAskingForOneClassGetOneBlock) {
  JNIEnv* jni = jvmtest::env();
  jclass global = globalClass("ostrel/test/Calls");
  ASSERT_NE(global, nullptr);
  int builtBefore = classCachesBuilt.load();
  std::atomic<int> started{0};
  TestClassCache* seen[2] = {nullptr, nullptr};
  auto ask = [&](int i) {
    Zor::Context ctx("storage-test", true);
    Zor::Class cls(&ctx, global, false);
    ++started;
    while (started.load() < 2) std::this_thread::yield();
    ClassCache cache{cls.storage()};
    seen[i] = cache.get();
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(classCachesBuilt.load() - builtBefore, 1);
  jni->DeleteGlobalRef(global);
}

TEST_F(Storage, AnAbandonedCreatorDoesNotBlockOthers) {
  JNIEnv* jni = jvmtest::env();
  jclass global = globalClass("ostrel/test/Throws");
  ASSERT_NE(global, nullptr);
  Zor::Context ctx(jni);
  Zor::Class first(&ctx, global, false);
  std::atomic<bool> done{false};
  TestClassCache* made = nullptr;
  std::thread other;
  {
    Zor::LocalStorageProxy claim = first.storage();  // creator, never creates
    ASSERT_NE(claim, Zor::Null);
    ASSERT_TRUE(claim->creator());
    other = std::thread([&] {
      Zor::Context own("storage-test", true);
      Zor::Class cls(&own, global, false);
      ClassCache cache{cls.storage()};
      made = cache.get();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // waiting on the claim
  }
  other.join();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name, "ostrel/test/Throws");
  // The abandoned handle, asked again, now finds that block.
  ClassCache later{first.storage()};
  EXPECT_EQ(later.get(), made);
  jni->DeleteGlobalRef(global);
}

TEST_F(Storage, AStaleMethodWordIsResetAndTheMethodGetsItsOwnBlock) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class cls(&ctx, std::string("ostrel/test/Bound"), false);
  ASSERT_NE(cls, Zor::Null);
  std::vector<jmethodID> ids;
  for (Zor::Method& m : cls.methods()) ids.push_back(m.id());
  ASSERT_GE(ids.size(), 2u);
  Zor::VmStorage* storage = vm()->storage();

  TestMethodCache* first = nullptr;
  int32_t firstWord = 0;
  {
    Zor::Method a(cls, ids[0]);
    MethodCache cache{a.storage()};
    ASSERT_NE(cache, Zor::Null);
    first = cache.get();
    firstWord = storage->getStorage(ids[0]).load();
    ASSERT_GT(firstWord, 0);
    // The class's block links the method's block.
    Zor::LocalStorage head(cls.constStorage());
    ASSERT_NE(head, Zor::Null);
    EXPECT_EQ(head->next(), firstWord);
  }
  // Memory that held the first method's word now names its slot for another.
  storage->getStorage(ids[1]).store(firstWord);
  EXPECT_EQ(storage->storage(ids[1]).load(), 0);
  Zor::Method b(cls, ids[1]);
  MethodCache second{b.storage()};
  ASSERT_NE(second, Zor::Null);
  EXPECT_NE(second.get(), first);
  EXPECT_NE(storage->getStorage(ids[1]).load(), firstWord);
  // The first method still has its own.
  Zor::Method a(cls, ids[0]);
  MethodCache firstAgain{a.constStorage()};
  EXPECT_EQ(firstAgain.get(), first);
}

TEST_F(Storage, AMethodThatHasItsBlockIsFoundWithoutTheClassResetCheck) {
  Zor::Context ctx(jvmtest::env());
  Zor::Class cls(&ctx, std::string("ostrel/test/Bound"), false);
  ASSERT_NE(cls, Zor::Null);
  std::vector<jmethodID> ids;
  for (Zor::Method& m : cls.methods()) ids.push_back(m.id());
  ASSERT_FALSE(ids.empty());
  TestMethodCache* block = nullptr;
  {
    Zor::Method first(cls, ids[0]);
    MethodCache cache{first.storage()};
    ASSERT_NE(cache, Zor::Null);
    block = cache.get();
  }
  // A hit makes a new handle for every frame it looks at; finding the block
  // of such a method again needs neither the class's reset check nor its
  // head storage.
  const int checks = headStorageChecks.load();
  for (bool readOnly : {false, true, false}) {
    Zor::Method frameMethod(&ctx, ids[0]);
    MethodCache again{readOnly ? frameMethod.constStorage() : frameMethod.storage()};
    EXPECT_EQ(again.get(), block) << readOnly;
  }
  EXPECT_EQ(headStorageChecks.load(), checks);
  // A method of the class without a block still goes through the check.
  Zor::VmStorage* storage = vm()->storage();
  auto without =
      std::find_if(ids.begin(), ids.end(), [&](jmethodID id) { return storage->getStorage(id).load() <= 0; });
  ASSERT_NE(without, ids.end()) << "ostrel/test/Bound has a method no test gave a block";
  Zor::Method other(&ctx, *without);
  MethodCache none{other.constStorage()};
  EXPECT_EQ(none, Zor::Null);
  EXPECT_EQ(headStorageChecks.load(), checks + 1);
}

TEST_F(Storage, ClassesOfADeadLoaderArePurgedAfterGcAndTheScan) {
  // HotSpot's unload event has two parameters on 17 and 25, so the hook is
  // not used and the scan frees the storage.
  EXPECT_FALSE(vm()->findClassUnloadingEvent());
  Zor::Context ctx(jvmtest::env());
  // The mirror of a primitive type is in no list of loaded classes; its
  // storage must survive the scan all the same.
  JNIEnv* jni = jvmtest::env();
  jclass box = jni->FindClass("java/lang/Integer");
  auto primitive = static_cast<jclass>(
      jni->GetStaticObjectField(box, jni->GetStaticFieldID(box, "TYPE", "Ljava/lang/Class;")));
  jni->DeleteLocalRef(box);
  Zor::Class intClass(&ctx, primitive, true);
  void* intCache = nullptr;
  {
    ClassCache cache{intClass.storage()};
    ASSERT_NE(cache, Zor::Null);
    EXPECT_EQ(cache->name, "I");
    intCache = cache.get();
  }
  int slotsBefore = Zor::Class::cache.size();
  Zor::TypedStorage<TestMethodCache, Zor::Method, true>::Shared kept;
  {
    Zor::Class cls(&ctx, jvmtest::loadIsolated("ostrel.test.Unloadable"), true);
    ASSERT_NE(cls, Zor::Null);
    Zor::Method work(cls, "work", "(I)I", false);
    ASSERT_NE(work, Zor::Null);
    MethodCache cache{work.storage()};
    ASSERT_NE(cache, Zor::Null);
    kept = cache.shared();  // outlives the class
    EXPECT_EQ(Zor::Class::cache.size(), slotsBefore + 1);
  }
  ASSERT_TRUE(jvmtest::collectIsolated()) << "the isolated loader was not collected";
  {
    std::lock_guard<std::mutex> lock(purgedLock);
    purged.clear();
  }
  vm()->gc(&ctx);
  // The class's slot is free again; its blocks wait for the kept handle.
  EXPECT_EQ(Zor::Class::cache.size(), slotsBefore);
  {
    std::lock_guard<std::mutex> lock(purgedLock);
    EXPECT_TRUE(purged.empty());
  }
  kept = {};
  vm()->gc(&ctx);
  std::lock_guard<std::mutex> lock(purgedLock);
  EXPECT_EQ(purged, (std::vector<std::string>{"method work", "class ostrel/test/Unloadable"}));
  Zor::Class intAgain(&ctx, primitive, false);
  ClassCache stillThere{intAgain.constStorage()};
  EXPECT_EQ(stillThere.get(), intCache);
}
