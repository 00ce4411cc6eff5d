// The method cache without a JVM: the lazily computed arrays with counting
// scanners, the one-time marks, sharing with the original cache, storage
// keys, the memo of original instruction indexes with a counting calculator,
// and what purging frees (the sanitizer build checks the frees).

#include "instrumentation/MethodCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "instrumentation/ClassCache.h"
#include "instrumentation/LogFaceData.h"
#include "instrumentation/OriginalIndexCalculator.h"
#include "jvm/AppLogLines.h"
#include "jvm/Class.h"
#include "jvm/FakeJni.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"

namespace {

using Words = std::vector<unsigned short>;

// ---- A fake JVMTI that names methods and gives (or refuses) their class.

struct FakeMethodId {
  alignas(8) unsigned char metadata[16];
  void* slot = metadata;  // what a jmethodID points to
  jmethodID id() { return reinterpret_cast<jmethodID>(&slot); }
};

struct MethodJvm : fake::Jvm {
  static bool classMissing;
  MethodJvm() {
    classMissing = false;
    jvmtiTable.GetMethodName = [](jvmtiEnv*, jmethodID, char** name, char** sig, char**) -> jvmtiError {
      *name = current()->giveString("run");
      *sig = current()->giveString("()V");
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetMethodDeclaringClass = [](jvmtiEnv*, jmethodID, jclass* out) -> jvmtiError {
      if (classMissing) return JVMTI_ERROR_INVALID_METHODID;
      *out = static_cast<jclass>(current()->ref(21));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetClassSignature = [](jvmtiEnv*, jclass, char** sig, char**) -> jvmtiError {
      *sig = current()->giveString("La/B;");
      return JVMTI_ERROR_NONE;
    };
  }
};
bool MethodJvm::classMissing = false;

// ---- Counting scanners.

std::atomic<int> scans{0};
std::atomic<bool> scanEntered{false};
std::atomic<bool> releaseScan{false};

bool blockingScan(Zor::Method&, Words& out) {
  ++scans;
  scanEntered = true;
  while (!releaseScan.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out = {1, 3, 9};
  return true;
}
bool failingScan(Zor::Method&, Words&) {
  ++scans;
  return false;
}
bool throwingScan(Zor::Method&, Words&) {
  ++scans;
  throw std::runtime_error("bad code");
}
bool shortScan(Zor::Method&, Words& out) {
  ++scans;
  out = {3, 1, 2};  // three segments announced, one half given
  return true;
}
bool emptyScan(Zor::Method&, Words&) {
  ++scans;
  return true;
}
bool finallyScan(Zor::Method&, Words& out) {
  ++scans;
  out = {1, 3, 9};
  return true;
}
bool swallowScan(Zor::Method&, Words& out) {
  ++scans;
  out = {2, 7, 12};
  return true;
}

struct Arrays : ::testing::Test {
  void SetUp() override {
    scans = 0;
    scanEntered = false;
    releaseScan = false;
  }
  void TearDown() override { MethodCache::installScanners(nullptr, nullptr); }
  Zor::Method none{nullptr, static_cast<jmethodID>(nullptr)};
};

Words words(const uint16_t* p, size_t n) {
  return p != nullptr ? Words(p, p + n) : Words();
}

TEST_F(Arrays, TwoThreadsRunTheScannerOnceAndAReaderWaitsForThePublishedArray) {
  MethodCache::installScanners(&blockingScan, nullptr);
  MethodCache cache(nullptr, "run", "()V", 1);
  std::thread first([&] { cache.initFinallySegments(none); });
  while (!scanEntered.load()) std::this_thread::yield();
  // The second asker finds the computation claimed and returns at once,
  // while the scan still runs.
  std::thread second([&] { cache.initFinallySegments(none); });
  second.join();
  EXPECT_EQ(cache.finallySegments(), nullptr);
  std::atomic<bool> read{false};
  const uint16_t* seen = nullptr;
  std::thread reader([&] {
    seen = cache.awaitFinallySegments(none);
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(read.load());
  releaseScan = true;
  first.join();
  reader.join();
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(words(seen, 3), (Words{1, 3, 9}));
  EXPECT_EQ(cache.finallySegments(), seen);
  EXPECT_NE(seen, MethodCache::emptyArray());
  cache.initFinallySegments(none);
  EXPECT_EQ(scans.load(), 1);
}

TEST_F(Arrays, AScanThatGivesNoUsableArrayLeavesTheSharedEmptyArray) {
  struct Case {
    const char* what;
    MethodCache::Scanner scanner;
  };
  for (const Case& c : {Case{"fails", &failingScan}, Case{"throws", &throwingScan},
                        Case{"counts more than it gives", &shortScan}, Case{"gives no words", &emptyScan}}) {
    SCOPED_TRACE(c.what);
    scans = 0;
    MethodCache::installScanners(c.scanner, nullptr);
    // Destroying the caches must not free the shared array (the sanitizer
    // build would report it), so the second cache still sees it whole.
    {
      MethodCache first(nullptr, "a", "()V", 1);
      EXPECT_EQ(first.awaitFinallySegments(none), MethodCache::emptyArray());
    }
    MethodCache second(nullptr, "b", "()V", 2);
    const uint16_t* p = second.awaitFinallySegments(none);
    EXPECT_EQ(p, MethodCache::emptyArray());
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(scans.load(), 2);
  }
}

TEST_F(Arrays, SwallowLocationsHaveTheirOwnScannerAndSlot) {
  MethodCache::installScanners(&failingScan, &swallowScan);
  MethodCache cache(nullptr, "a", "()V", 1);
  EXPECT_EQ(cache.swallowLocations(), nullptr);
  EXPECT_EQ(words(cache.awaitSwallowLocations(none), 3), (Words{2, 7, 12}));
  EXPECT_EQ(cache.finallySegments(), nullptr);
  EXPECT_EQ(cache.awaitFinallySegments(none), MethodCache::emptyArray());
  EXPECT_EQ(scans.load(), 2);
}

// ---- Marks.

TEST(MethodCacheMarks, RequestInvocationIdsUpToTheMaximumThenRefusedForGood) {
  ClassCache owner(1, "a/B");
  std::atomic<int32_t> counter{0};
  MethodCache first(&owner, "a", "()V", 1);
  EXPECT_TRUE(first.setReqInvId(&counter, 1));
  EXPECT_EQ(first.reqInvId(), 1);
  EXPECT_EQ(owner.reqInvMethods.load(), &first);
  EXPECT_FALSE(first.setReqInvId(&counter, 1));
  EXPECT_EQ(counter.load(), 1);

  // The counter is at its maximum.
  MethodCache late(&owner, "b", "()V", 2);
  EXPECT_FALSE(late.setReqInvId(&counter, 1));
  EXPECT_EQ(late.reqInvId(), -2);
  const int32_t after = counter.load();
  EXPECT_FALSE(late.setReqInvId(&counter, 100));
  EXPECT_EQ(late.reqInvId(), -2);
  EXPECT_EQ(counter.load(), after);
  EXPECT_EQ(owner.reqInvMethods.load(), &first);

  // Without an owner nothing can be listed: refused, counter untouched.
  MethodCache orphan(nullptr, "c", "()V", 3);
  EXPECT_FALSE(orphan.setReqInvId(&counter, 100));
  EXPECT_EQ(orphan.reqInvId(), -2);
  EXPECT_EQ(counter.load(), after);
}

// A retransformation gives a method new code and an empty storage slot, so
// a new cache: it takes the id of the method's earlier cache (same name and
// descriptor on the owner's list) and reports no new id, which would queue
// the class for another rewrite.
TEST(MethodCacheMarks, ALaterVersionOfACountedMethodKeepsItsIdAndIsNotListedAgain) {
  ClassCache owner(1, "a/B");
  std::atomic<int32_t> counter{0};
  MethodCache run(&owner, "run", "()V", 1);
  MethodCache stop(&owner, "stop", "()V", 2);
  ASSERT_TRUE(run.setReqInvId(&counter, 10));
  ASSERT_TRUE(stop.setReqInvId(&counter, 10));

  struct Row {
    const char* name;
    const char* desc;
    bool newId;
    int32_t id;
    // The cache the owner's list names for the method (null: the new one).
    const MethodCache* listed;
  };
  const Row rows[] = {
      {"run", "()V", false, 1, &run},     // the first method's next version
      {"stop", "()V", false, 2, &stop},   // not only the list's head is found
      {"run", "(I)V", true, 3, nullptr},  // an overload is another method
      {"go", "()V", true, 4, nullptr},
  };
  std::vector<std::unique_ptr<MethodCache>> versions;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + row.desc);
    // Names in buffers of their own, as a new version's are.
    const std::string name = row.name, desc = row.desc;
    versions.emplace_back(new MethodCache(&owner, name.c_str(), desc.c_str(), 10 + versions.size()));
    MethodCache& version = *versions.back();
    EXPECT_EQ(version.setReqInvId(&counter, 10), row.newId);
    EXPECT_EQ(version.reqInvId(), row.id);
    EXPECT_FALSE(version.setReqInvId(&counter, 10)) << "decided once";
    EXPECT_EQ(owner.reqInvMethod(name.c_str(), desc.c_str()), row.listed != nullptr ? row.listed : &version);
  }
  EXPECT_EQ(counter.load(), 4) << "no id spent on a method that had one";
  // The list holds each counted method once, newest first: what the class's
  // rewrite names to the Java side.
  std::vector<std::string> listed;
  for (MethodCache* m = owner.reqInvMethods.load(); m != nullptr && m != MethodCache::invalid();
       m = m->nextReqInv())
    listed.push_back(std::string(m->name()) + m->desc() + "=" + std::to_string(m->reqInvId()));
  EXPECT_EQ(listed, (std::vector<std::string>{"go()V=4", "run(I)V=3", "stop()V=2", "run()V=1"}));
}

TEST(MethodCacheMarks, LogSiteMarkListsOnceAndDataIsNewestFirst) {
  ClassCache owner(1, "a/B");
  MethodCache cache(&owner, "log", "()V", 1);
  EXPECT_TRUE(cache.markLogFace());
  EXPECT_TRUE(cache.markLogFace());
  EXPECT_TRUE(cache.logFace());
  EXPECT_EQ(owner.logFaceMethods.load(), &cache);
  EXPECT_EQ(cache.nextLogFaceMethod.load(), nullptr);
  MethodCache orphan(nullptr, "log", "()V", 2);
  EXPECT_FALSE(orphan.markLogFace());
  EXPECT_FALSE(orphan.logFace());

  LogFaceData one(1, 0, "a/B.log()V", 1), two(2, 0, "a/B.log()V", 2);
  cache.addLogFaceData(&one);
  cache.addLogFaceData(&two);
  EXPECT_EQ(cache.logFaceData(), &two);
  EXPECT_EQ(two.next, &one);
  EXPECT_EQ(one.next, nullptr);
}

TEST(MethodCacheMarks, ACacheOfAMethodWithAnOriginalSharesItsNamesHashesAndContextMarks) {
  MethodJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  FakeMethodId id;
  Zor::Method method(&ctx, id.id());
  ClassCache owner(1, "a/B");
  MethodCache first(&owner, "run", "()V", 1);
  ASSERT_TRUE(owner.adoptOriginals(new std::map<std::string, MethodCache*>{{"run()V", &first}}));

  MethodCache again(&owner, "run", "()V", 2);
  EXPECT_EQ(again.originalCache(), &first);
  EXPECT_EQ(again.name(), first.name());
  EXPECT_EQ(again.desc(), first.desc());
  EXPECT_EQ(again.nameHash(), first.nameHash());
  EXPECT_EQ(again.descHash(), first.descHash());
  EXPECT_EQ(again.methodKey(), 2);

  again.initContext(method, 77);
  again.initWeakContext(method, 78);
  EXPECT_EQ(first.contextHash(), 77);
  EXPECT_EQ(first.weakContextHash(), 78);
  // Decided once.
  first.initContext(method, 88);
  EXPECT_EQ(again.contextHash(), 77);

  // Another method of the class has its own names.
  MethodCache other(&owner, "stop", "()V", 3);
  EXPECT_EQ(other.originalCache(), nullptr);
  EXPECT_STREQ(other.name(), "stop");
  EXPECT_NE(other.nameHash(), first.nameHash());
  EXPECT_EQ(other.descHash(), first.descHash());
  EXPECT_EQ(other.contextHash(), 0);
}

TEST(MethodCacheKeys, ClassKeyNameAndDescriptor) {
  MethodJvm jvm;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  FakeMethodId id;
  ClassCache string(0, "java/lang/String");
  MethodCache indexOf(&string, "indexOf", "(I)I", 1);
  Zor::Method any(&ctx, id.id());
  EXPECT_EQ(MethodCache::storageKey(any, &indexOf), "java/lang/String@0@@indexOf@(I)I@");

  MethodCache orphan(nullptr, "run", "()V", 2);
  EXPECT_EQ(MethodCache::storageKey(any, &orphan), "#INVALID#@-1@@run@()V@");
}

TEST(MethodCacheKeys, AMethodWithoutDeclaringClassHasTheInvalidClassKeyAndNoOwner) {
  MethodJvm jvm;
  MethodJvm::classMissing = true;
  ostrel_test::CapturingApp app;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  FakeMethodId id;
  Zor::Method method(&ctx, id.id());
  const std::string key = MethodCache::storageKey(method, nullptr);
  EXPECT_EQ(key.rfind("#INVALID#@-1@", 0), 0u) << key;
  EXPECT_EQ(key, "#INVALID#@-1@@run@()V@");

  MethodCache cache(method);
  EXPECT_EQ(cache.owner(), nullptr);
  EXPECT_STREQ(cache.name(), "run");
  EXPECT_STREQ(cache.desc(), "()V");
  EXPECT_EQ(cache.methodKey(), reinterpret_cast<long long>(id.slot));
  ASSERT_EQ(app.log.lines.size(), 1u);
  EXPECT_EQ(app.log.lines[0].rfind("ERROR: MC::gO: invalid method class: ", 0), 0u) << app.log.lines[0];
  std::atomic<int32_t> counter{0};
  EXPECT_FALSE(cache.setReqInvId(&counter, 10));
  EXPECT_EQ(counter.load(), 0);
  EXPECT_FALSE(cache.markLogFace());
}

TEST(MethodCacheKeys, InitializeRegistersTheStorageCallbacksAndPurgingFreesWhatTheCacheOwns) {
  MethodCache::initialize();
  EXPECT_EQ(Zor::Method::purgedFunc, &MethodCache::purgeCache);
  EXPECT_EQ(Zor::Method::purgingFunc, &MethodCache::purgingCache);
  EXPECT_EQ(Zor::Method::storageKeyFunc, &MethodCache::storageKey);
  EXPECT_EQ(Zor::Method::createHeadStorageFunc, &MethodCache::createHeadStorage);

  // A cache as the storage layer holds it, owning copies of its names, both
  // arrays, a segments record and three nodes of original indexes; the
  // sanitizer build reports anything the purge leaves behind.
  MethodCache::installScanners(&finallyScan, &swallowScan);
  Zor::Method none(nullptr, static_cast<jmethodID>(nullptr));
  void* block = ::operator new(sizeof(MethodCache));
  auto* cache = new (block) MethodCache(nullptr, "run", "()V", 1);
  ASSERT_NE(cache->awaitFinallySegments(none), MethodCache::emptyArray());
  ASSERT_NE(cache->awaitSwallowLocations(none), MethodCache::emptyArray());
  const uint16_t segments[] = {1, 10, 14};
  cache->setInstrumentationSegments(segments);
  for (uint16_t p = 0; p < 13; ++p) ASSERT_TRUE(cache->locations().add(p, p));
  EXPECT_EQ(cache->locations().nodeCount(), 3);
  MethodCache::Segments::Scoped kept = cache->instrumentationSegments();
  Zor::Method::purgedFunc(cache);
  ::operator delete(block);
  // A reader's handle keeps the segments it took.
  ASSERT_TRUE(kept.valid());
  EXPECT_EQ(*kept.operator->(), (MethodInstSegments{1, 10, 14}));
  MethodCache::installScanners(nullptr, nullptr);
}

TEST(MethodCacheLock, ASecondInstrumentationWaitsForTheFirst) {
  MethodCache cache(nullptr, "a", "()V", 1);
  cache.lockInstrumentation();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    cache.lockInstrumentation();
    entered = true;
    cache.unlockInstrumentation();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  cache.unlockInstrumentation();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

// ---- Original instruction indexes.

// Answers by position and counts each question.
// A position inside inserted code answers from mapped when mapInserted.
struct CountingCalculator : OriginalIndexCalculator {
  std::map<int, uint16_t> answers;
  std::map<int, uint16_t> mapped;
  std::map<int, int> asked;
  bool lastUseSegments = false;
  bool lastMapInserted = false;
  uint16_t toOriginalInstructionIndex(Zor::StackFrame& frame, MethodCache&, bool useSegments,
                                      bool mapInserted) override {
    ++asked[frame.location()];
    lastUseSegments = useSegments;
    lastMapInserted = mapInserted;
    auto m = mapped.find(frame.location());
    if (mapInserted && m != mapped.end()) return m->second;
    auto it = answers.find(frame.location());
    return it != answers.end() ? it->second : NO_INDEX;
  }
};

struct OriginalIndexes : ::testing::Test {
  void SetUp() override { OriginalIndexCalculator::install(&calculator); }
  void TearDown() override { OriginalIndexCalculator::install(nullptr); }
  int lookup(int position, bool flag = false) {
    Zor::StackFrame frame(&ctx, nullptr, 0, Zor::ExFrameInfo(id.id(), position));
    return cache.getOriginalInstructionIndex(frame, flag);
  }

  MethodJvm jvm;
  Zor::Context ctx{&jvm.jvmti, &jvm.jni};
  FakeMethodId id;
  CountingCalculator calculator;
  ClassCache owner{1, "a/B"};
  MethodCache cache{&owner, "run", "()V", 1};
};

TEST_F(OriginalIndexes, EachPositionIsComputedOnceAndFailuresAreRemembered) {
  calculator.answers = {{10, 3}, {30, OriginalIndexCalculator::INSERTED}};
  EXPECT_EQ(lookup(10, true), 3);
  EXPECT_TRUE(calculator.lastUseSegments);
  EXPECT_TRUE(calculator.lastMapInserted);
  EXPECT_EQ(lookup(10), 3);
  EXPECT_EQ(calculator.asked[10], 1);

  // 20 has no answer: stored as 0xFFFD, answered -1 without asking again.
  EXPECT_EQ(lookup(20), -1);
  EXPECT_EQ(lookup(20), -1);
  EXPECT_EQ(calculator.asked[20], 1);
  EXPECT_EQ(cache.locations().find(20), GrowableLocationsMap::FAILED);

  EXPECT_EQ(lookup(30), -2);
  EXPECT_EQ(lookup(30), -2);
  EXPECT_EQ(calculator.asked[30], 1);
}

// Inside inserted code the two kinds of question have different answers:
// neither may be handed out for the other, in either order. Positions
// outside it answer both from one computation.
TEST_F(OriginalIndexes, AMappedAndAnUnmappedQuestionInsideInsertedCodeGetTheirOwnAnswers) {
  const uint16_t segments[] = {1, 20, 40};
  cache.setInstrumentationSegments(segments);
  calculator.answers = {
      {10, 3}, {30, OriginalIndexCalculator::INSERTED}, {35, OriginalIndexCalculator::INSERTED}};
  calculator.mapped = {{30, 20}, {35, 20}};

  EXPECT_EQ(lookup(30), -2);
  EXPECT_EQ(lookup(30, true), 20);
  EXPECT_EQ(lookup(30), -2);
  EXPECT_EQ(calculator.asked[30], 2) << "the unmapped answer stays memorised";

  EXPECT_EQ(lookup(35, true), 20);
  EXPECT_EQ(lookup(35), -2);
  EXPECT_EQ(lookup(35, true), 20);
  EXPECT_EQ(lookup(35), -2);
  EXPECT_EQ(calculator.asked[35], 3) << "mapped answers of a method with segments are not memorised";

  EXPECT_EQ(lookup(10), 3);
  EXPECT_EQ(lookup(10, true), 3);
  EXPECT_EQ(calculator.asked[10], 1);
}

TEST_F(OriginalIndexes, InvalidateForgetsWhatWasComputed) {
  calculator.answers = {{10, 3}};
  cache.setParsedInstructionKey(0x00050020);
  EXPECT_EQ(lookup(10), 3);
  const int32_t version = cache.segmentsVersion();
  const int32_t validity = MethodCache::cacheValidityTime();
  cache.invalidate();
  EXPECT_EQ(cache.parsedInstructionKey(), -1);
  EXPECT_EQ(cache.segmentsVersion(), version + 1);
  EXPECT_EQ(MethodCache::cacheValidityTime(), validity + 1);
  calculator.answers = {{10, 4}};
  EXPECT_EQ(lookup(10), 4);
  EXPECT_EQ(calculator.asked[10], 2);
  EXPECT_EQ(lookup(10), 4);
  EXPECT_EQ(calculator.asked[10], 2);
}

TEST(LocationsMap, NodesDoubleFromFourAtTheFifthAndThirteenthPosition) {
  GrowableLocationsMap map;
  EXPECT_EQ(map.nodeCount(), 1);
  EXPECT_EQ(map.nodeCapacity(0), 4);
  for (uint16_t p = 1; p <= 4; ++p) ASSERT_TRUE(map.add(p * 10, p));
  EXPECT_EQ(map.nodeCount(), 1);
  ASSERT_TRUE(map.add(50, 5));
  EXPECT_EQ(map.nodeCount(), 2);
  EXPECT_EQ(map.nodeCapacity(1), 8);
  for (uint16_t p = 6; p <= 12; ++p) ASSERT_TRUE(map.add(p * 10, p));
  EXPECT_EQ(map.nodeCount(), 2);
  ASSERT_TRUE(map.add(130, 13));
  EXPECT_EQ(map.nodeCount(), 3);
  EXPECT_EQ(map.nodeCapacity(2), 16);
  for (uint16_t p = 1; p <= 13; ++p) EXPECT_EQ(map.find(p * 10), p);
  EXPECT_EQ(map.find(140), GrowableLocationsMap::EMPTY);
}

TEST(LocationsMap, ASecondAddOfAPositionKeepsTheFirstValue) {
  GrowableLocationsMap map;
  EXPECT_TRUE(map.add(7, 1));
  EXPECT_FALSE(map.add(7, 2));
  EXPECT_EQ(map.find(7), 1);
  // Also when the position sits in a later node.
  for (uint16_t p = 100; p < 110; ++p) map.add(p, p);
  EXPECT_FALSE(map.add(109, 0));
  EXPECT_EQ(map.find(109), 109);
  map.clear();
  EXPECT_EQ(map.find(7), GrowableLocationsMap::EMPTY);
  EXPECT_EQ(map.find(109), GrowableLocationsMap::EMPTY);
  // Eleven pairs took two nodes; emptying keeps them.
  EXPECT_EQ(map.nodeCount(), 2);
  EXPECT_TRUE(map.add(7, 2));
  EXPECT_EQ(map.find(7), 2);
}

TEST(LocationsMap, ConcurrentAddersLoseNoPair) {
  GrowableLocationsMap map;
  constexpr int kThreads = 8;
  constexpr int kOwn = 150;
  constexpr int kShared = 40;
  std::atomic<int> sharedStored{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kOwn; ++i) {
        // Interleaved with the others' positions, so nodes fill from all sides.
        ASSERT_TRUE(map.add(static_cast<uint16_t>(i * kThreads + t), static_cast<uint16_t>(t)));
        if (i < kShared && map.add(static_cast<uint16_t>(60000 + i), static_cast<uint16_t>(t)))
          ++sharedStored;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOwn; ++i) ASSERT_EQ(map.find(static_cast<uint16_t>(i * kThreads + t)), t);
  }
  EXPECT_EQ(sharedStored.load(), kShared);
  for (int i = 0; i < kShared; ++i) EXPECT_LT(map.find(static_cast<uint16_t>(60000 + i)), kThreads);
}

}  // namespace
