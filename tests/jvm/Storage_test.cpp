// Native storage without a JVM: storage words in native memory, slot
// assignment and block creation between threads, abandoned and failed
// creators, method-word validation, chains and purging.

#include "support/PageSourceSupport.h"

#include "jvm/Class.h"
#include "jvm/Method.h"
#include "jvm/Storage.h"
#include "jvm/hotspot/VmStorage.h"
#include "platform/GrowablePointersArray.h"
#include "platform/LockFreeRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using ZizoDude::GrowablePointersArray;
using Zor::LocalStorageProxy;
using Zor::Storage;
using Zor::StorageWord;

namespace {

// Counts constructors that ran to the end, so a creation that throws does not show in it.
std::atomic<int> built{0};
// One-shot switch: the constructor that sees it true also clears it, so exactly one creation
// fails.
std::atomic<bool> failNext{false};

struct Cache {
  explicit Cache(Zor::Class&) {
    // Throws ahead of the sleep and the count; `exchange` tests and clears in one atomic step, so
    // two constructors cannot both take the same failure.
    if (failNext.exchange(false)) throw std::runtime_error("cannot build");
    // Long enough for a second thread to find the creation marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++built;
  }
  int value = 42;
};

using ClassCache = Zor::TypedStorage<Cache, Zor::Class, false>;

// Reads the reference count kept 8 bytes before the object. The object must be non-null and its
// block not yet purged; a count of 0 is still readable, because dropping the last reference does
// not delete the block.
int32_t count(void* object) {
  return *reinterpret_cast<int32_t*>(static_cast<unsigned char*>(object) - 8);
}

// Loads the slot atomically, since another thread may be changing it from the creation marker to a
// block address. Returns -7 when the array has no such slot, which keeps that case apart from an
// empty slot's 0.
long long slotValue(GrowablePointersArray& array, int index) {
  long long* slot = array.get(index);
  return slot != nullptr ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : -7;
}

// Gives each test its own array, lock and storage word, so slot numbers start afresh. Only the two
// globals outlive a test and need resetting in SetUp.
struct Fixture : ::testing::Test {
  void SetUp() override {
    built = 0;
    failNext = false;
  }
  GrowablePointersArray array;
  ZizoDude::LockFreeRWLock lock;
  Zor::Class owner{nullptr};
  // 0 means no slot is assigned; otherwise the word is the slot index plus one, so the first
  // request sets 1 for slot 0.
  int32_t word = 0;

  // One request as a class handle makes it: the handle, then the typed view.
  bool request(Storage& s) { return s.init(StorageWord(&word), array, &owner, nullptr, &lock); }
};

using StorageTest = Fixture;

}  // namespace

TEST_F(StorageTest, TwoThreadsAskingForOneWordShareOneBlock) {
  Storage first, second;
  void* objects[2] = {nullptr, nullptr};
  int32_t counts[2] = {0, 0};
  // Three meeting points: both threads ask at about the same time, both hold a view before either
  // counts, and both have counted before either lets go.
  std::atomic<int> started{0}, holding{0}, checked{0};
  auto ask = [&](Storage& s, int i) {
    ++started;
    while (started.load() < 2) std::this_thread::yield();
    if (!request(s)) return;
    ClassCache cache{LocalStorageProxy(&s)};
    objects[i] = cache.get();
    // Without this wait one thread could count before the other has its view, and read 1 instead
    // of 2.
    ++holding;
    while (holding.load() < 2) std::this_thread::yield();
    counts[i] = count(cache.get());  // both views alive
    // Keeps both views alive until both counts are read; a thread leaving early would drop its
    // reference under the other's check.
    ++checked;
    while (checked.load() < 2) std::this_thread::yield();
  };
  std::thread a(ask, std::ref(first), 0);
  std::thread b(ask, std::ref(second), 1);
  a.join();
  b.join();
  ASSERT_NE(objects[0], nullptr);
  EXPECT_EQ(objects[0], objects[1]);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 2);
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(array.size(), 1);
  // Both views ended with their threads. The block outlives its last reference, so the test purges
  // it itself.
  EXPECT_EQ(count(objects[0]), 0);
  Storage(objects[0]).purge();
}

TEST_F(StorageTest, AnAbandonedCreatorLeavesTheSlotForTheNextRequest) {
  Storage creator;
  ASSERT_TRUE(request(creator));
  EXPECT_TRUE(creator.creator());
  EXPECT_EQ(slotValue(array, 0), Storage::kCreating);
  { LocalStorageProxy dropped(&creator); }  // released without creating
  // Giving up the claim empties the slot but leaves the word assigned, which is why the next
  // request reuses slot 0 and the array size stays 1.
  EXPECT_EQ(slotValue(array, 0), 0);

  Storage next;
  ASSERT_TRUE(request(next));
  void* object = nullptr;
  {
    ClassCache cache{LocalStorageProxy(&next)};
    ASSERT_NE(cache, Zor::Null);
    EXPECT_EQ(cache->value, 42);
    object = cache.get();
  }
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(array.size(), 1);
  // The slot holds the address of the block, not of the object inside it; `Storage(object)` finds
  // the way back from one to the other.
  EXPECT_EQ(slotValue(array, 0), reinterpret_cast<long long>(Storage(object).block()));
  Storage(object).purge();
}

TEST_F(StorageTest, AWaiterStopsWhenTheCreatorFailsAndALaterRequestCreates) {
  Storage creator;
  ASSERT_TRUE(request(creator));
  std::atomic<bool> waiterStarted{false}, waiterDone{false};
  // Starts as true so that the later check for false can only pass if the waiter's request really
  // returned false.
  bool waiterGot = true;
  std::thread waiter([&] {
    Storage s;
    waiterStarted = true;
    waiterGot = request(s);
    LocalStorageProxy release(waiterGot ? &s : nullptr);
    waiterDone = true;
  });
  while (!waiterStarted.load()) std::this_thread::yield();
  // The flag is raised before the request is made, so this pause gives the waiter time to reach
  // the marker and wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiterDone.load());  // waiting on the creation marker
  // Set only now, with the creator still holding its claim, so the exception ends this creation.
  // It does not escape the typed view, which compares equal to Null instead.
  failNext = true;
  {
    ClassCache failed{LocalStorageProxy(&creator)};
    EXPECT_EQ(failed, Zor::Null);
  }
  waiter.join();
  EXPECT_FALSE(waiterGot);
  // A failed creation leaves its own marker, unlike an abandoned one, which leaves 0. The waiter
  // gives up on it, yet a later request may still claim the slot.
  EXPECT_EQ(slotValue(array, 0), Storage::kCreationFailed);

  Storage later;
  ASSERT_TRUE(request(later));
  void* object = nullptr;
  {
    ClassCache cache{LocalStorageProxy(&later)};
    object = cache.get();
  }
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(built.load(), 1);
  Storage(object).purge();
}

TEST_F(StorageTest, ASlotArrayThatCannotGrowPutsTheWordBack) {
  PageSourceSupport::FailingPages pages(1);  // the directory only
  GrowablePointersArray full;
  Storage s;
  EXPECT_FALSE(s.init(StorageWord(&word), full, &owner, nullptr, &lock));
  // The word must return to 0, or it would name a slot that does not exist and block later
  // attempts.
  EXPECT_EQ(word, 0);
  EXPECT_FALSE(s.creator());
}

TEST_F(StorageTest, ConstInitNeverAssignsASlotAndReinitTakesMoreReferences) {
  Storage reader;
  EXPECT_FALSE(reader.constInit(StorageWord(&word), array, &owner));
  EXPECT_EQ(word, 0);
  Storage writer;
  ASSERT_TRUE(request(writer));
  void* object = nullptr;
  {
    ClassCache cache{LocalStorageProxy(&writer)};
    object = cache.get();
    // A read-only request succeeds once the block exists and takes a reference of its own: 1 for
    // the view plus 1 for the reader makes 2.
    ASSERT_TRUE(reader.constInit(StorageWord(&word), array, &owner));
    EXPECT_EQ(reader.object(), object);
    EXPECT_EQ(count(object), 2);
    {
      // The extra reference belongs to the proxy and goes with it, taking the count from 3 back to
      // 2 before the reader frees its own.
      LocalStorageProxy again(reader.reinit());
      EXPECT_EQ(count(object), 3);
    }
    reader.free();
    EXPECT_EQ(count(object), 1);
  }
  EXPECT_EQ(count(object), 0);
  Storage(object).purge();
}

TEST_F(StorageTest, ChainsVisitMethodBlocksNewestFirst) {
  Storage cls;
  ASSERT_TRUE(request(cls));
  cls.attach(Storage::allocate(8));
  cls.publish();
  // A class block with no methods ends its chain with this marker, which later moves to the oldest
  // method block.
  EXPECT_EQ(cls.next(), Storage::kMethodsNotReset);
  int32_t words[2] = {0, 0};
  Storage methods[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(methods[i].init(StorageWord(&words[i]), array, &owner, nullptr, nullptr));
    methods[i].attach(Storage::allocate(8));
    // Linked before publishing, so a thread that finds the method's block finds it already in the
    // chain. Each block goes in at the head: class, then words[1], then words[0], then the end
    // marker. Links are storage words, not pointers.
    cls.addNext(methods[i]);
    methods[i].publish();
  }
  EXPECT_EQ(cls.next(), words[1]);
  EXPECT_EQ(methods[1].next(), words[0]);
  EXPECT_EQ(methods[0].next(), Storage::kMethodsNotReset);
  for (Storage* s : {&cls, &methods[0], &methods[1]}) s->purge();
}

// ------------------------------------------------------ method validation

namespace {

// Stands in for a JVM method: the id is the address of `slot`, and `slot` points to the metadata.
// Changing `slot` makes the same id refer to another method. Do not copy it, as the copy's `slot`
// would still point into the first object.
struct FakeMethod {
  alignas(8) unsigned char metadata[64];
  void* slot = metadata;  // what a jmethodID points to
  jmethodID id() { return reinterpret_cast<jmethodID>(&slot); }
};

}  // namespace

TEST(MethodWords, StaleValuesAreResetAndOwnWordsKept) {
  Zor::VmStorage storage;
  FakeMethod a, b;
  Zor::Method methodA(nullptr, a.id());
  StorageWord wordA = storage.storage(a.id());
  ASSERT_NE(wordA, Zor::Null);
  Storage sa;
  ASSERT_TRUE(sa.init(wordA, &methodA));
  int32_t assigned = wordA.load();
  ASSERT_GT(assigned, 0);
  // Validated again: still A's own slot.
  EXPECT_EQ(storage.storage(a.id()).load(), assigned);

  struct Case {
    int32_t value;
    int32_t after;
  };
  // A's slot left in memory that B now owns; garbage; a -1 no thread set.
  for (Case c : {Case{assigned, 0}, Case{-5, 0}, Case{-1, 0}, Case{0, 0}}) {
    // `getStorage` reaches the raw word without checking it, while `storage` validates and resets
    // what does not belong to the method. The raw store is therefore what plants the stale value.
    storage.getStorage(b.id()).store(c.value);
    EXPECT_EQ(storage.storage(b.id()).load(), c.after) << c.value;
  }
  // A -1 set while a thread marks the method is a slot being assigned.
  Zor::MethodInitRecords* node = Zor::VmStorage::mark(b.metadata);
  storage.getStorage(b.id()).store(-1);
  EXPECT_EQ(storage.storage(b.id()).load(), -1);
  Zor::VmStorage::unmark(node);
  // The same -1 counts as stale once no thread marks the method, so it is reset to 0.
  EXPECT_EQ(storage.storage(b.id()).load(), 0);

  Zor::Method methodB(nullptr, b.id());
  Storage sb;
  ASSERT_TRUE(sb.init(storage.storage(b.id()), &methodB));
  EXPECT_NE(storage.storage(b.id()).load(), assigned);
  sa.free();
  sb.free();
}

TEST(MethodWords, AnUnreadableMethodHasNoWord) {
  Zor::VmStorage storage;
  void* freed = reinterpret_cast<void*>(55);  // what HotSpot leaves for unloaded methods
  EXPECT_EQ(storage.storage(reinterpret_cast<jmethodID>(&freed)), Zor::Null);
  EXPECT_EQ(storage.storage(static_cast<jmethodID>(nullptr)), Zor::Null);
}

// ----------------------------------------------------------------- purging

namespace {

std::vector<void*> purgedClasses, purgedMethods, purgingMethods;

// The callbacks are registered globally, so TearDown removes them before other tests run. Purging
// is reported when the class word is purged, purged only when the queue deletes the block.
struct Purging : ::testing::Test {
  void SetUp() override {
    purgedClasses.clear();
    purgedMethods.clear();
    purgingMethods.clear();
    Zor::Class::registerStoragePurgedCallback([](void* o) { purgedClasses.push_back(o); });
    Zor::Method::registerStoragePurgedCallback([](void* o) { purgedMethods.push_back(o); });
    Zor::Method::registerStoragePurgingCallback([](void* o) { purgingMethods.push_back(o); });
  }
  void TearDown() override {
    Zor::Class::registerStoragePurgedCallback(nullptr);
    Zor::Method::registerStoragePurgedCallback(nullptr);
    Zor::Method::registerStoragePurgingCallback(nullptr);
  }
};

}  // namespace

TEST_F(Purging, AClassAndItsMethodsAreDeletedOnceNoHandleHoldsThem) {
  Zor::VmStorage storage;
  Zor::Class owner(nullptr);
  int32_t classWord = 0;
  void* classObject = nullptr;
  void* methodObject = nullptr;
  FakeMethod fake;
  {
    Storage cls;
    ASSERT_TRUE(cls.init(StorageWord(&classWord), &owner));
    ClassCache classCache{LocalStorageProxy(&cls)};
    ASSERT_NE(classCache, Zor::Null);
    classObject = classCache.get();

    Zor::Method method(nullptr, fake.id());
    Storage m;
    ASSERT_TRUE(m.init(storage.storage(fake.id()), &method));
    m.attach(Storage::allocate(8));
    cls.addNext(m);
    m.publish();
    methodObject = m.object();
    // Read before the purge, which removes the method's side-table entry and with it the word.
    int methodWord = storage.getStorage(fake.id()).load();
    // The class slots are shared by the whole process, so only the change in their number can be
    // checked.
    int classSlots = Zor::Class::cache.size();

    storage.purgeClassWord(classWord);
    EXPECT_EQ(Zor::Class::cache.size(), classSlots - 1);
    EXPECT_EQ(purgingMethods, std::vector<void*>{methodObject});
    EXPECT_EQ(Zor::VmStorage::cache.get(methodWord - 1) != nullptr
                  ? *Zor::VmStorage::cache.get(methodWord - 1)
                  : nullptr,
              nullptr);
    // The method's side-table entry went with it.
    EXPECT_EQ(storage.findStorage(fake.id()), Zor::Null);

    // The method block still holds the reference its creator took.
    EXPECT_EQ(storage.collectQueue(), 1u);
    Storage::free(m.block());
    // ... and the class cache view holds one until the scope ends.
    EXPECT_EQ(storage.collectQueue(), 1u);
    EXPECT_TRUE(purgedClasses.empty());
  }
  EXPECT_EQ(storage.collectQueue(), 0u);
  EXPECT_EQ(purgedClasses, std::vector<void*>{classObject});
  EXPECT_EQ(purgedMethods, std::vector<void*>{methodObject});
}

// The slot is claimed but no block is ever created, so purging gives back the slot and has nothing
// to delete.
TEST_F(Purging, AnEmptySlotIsReleasedWithNothingQueued) {
  Zor::VmStorage storage;
  Zor::Class owner(nullptr);
  int32_t classWord = 0;
  Storage cls;
  ASSERT_TRUE(cls.init(StorageWord(&classWord), &owner));
  cls.free();
  int classSlots = Zor::Class::cache.size();
  storage.purgeClassWord(classWord);
  EXPECT_EQ(Zor::Class::cache.size(), classSlots - 1);
  EXPECT_EQ(storage.collectQueue(), 0u);
  EXPECT_TRUE(purgedClasses.empty());
}

// A thread keeps the slots it validated; a kept slot counts only while the
// id refers to the same method and the validation table names that method
// at the slot, so each change below must give what the side table gives.
TEST_F(Purging, AKeptMethodWordCountsOnlyWhileItsSlotStillNamesTheMethod) {
  enum Change { kNone, kIdMoved, kClassPurged, kSlotNamesAnother };
  struct Row {
    const char* name;
    Change change;
    bool kept;
  };
  const Row rows[] = {
      {"unchanged", kNone, true},
      {"the id refers to another method (redefinition)", kIdMoved, false},
      {"the class was purged", kClassPurged, false},
      {"the slot's validation entry names another method", kSlotNamesAnother, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Zor::VmStorage storage;
    Zor::Class owner(nullptr);
    int32_t classWord = 0;
    FakeMethod fake, other;
    {
      Storage cls;
      ASSERT_TRUE(cls.init(StorageWord(&classWord), &owner));
      ClassCache classCache{LocalStorageProxy(&cls)};
      ASSERT_NE(classCache, Zor::Null);
      Zor::Method method(nullptr, fake.id());
      Storage m;
      ASSERT_TRUE(m.init(storage.storage(fake.id()), &method));
      m.attach(Storage::allocate(8));
      cls.addNext(m);
      m.publish();
      const int32_t word = storage.getStorage(fake.id()).load();
      ASSERT_GT(word, 0);
      EXPECT_EQ(storage.validatedWord(fake.id()), word);
      // Asked twice so that the second answer can come from what the thread kept after the first.
      EXPECT_EQ(storage.validatedWord(fake.id()), word);

      switch (row.change) {
        case kNone:
          break;
        case kIdMoved:
          fake.slot = other.metadata;
          break;
        case kClassPurged:
          storage.purgeClassWord(classWord);
          break;
        case kSlotNamesAnother:
          // Overwrites the validation entry at index word - 1 while the id and its raw word stay
          // as they were.
          Zor::VmStorage::cache.put(
              word - 1, reinterpret_cast<Zor::SimpleGrowablePointersArray::Value>(other.metadata));
          break;
      }
      // Must come before the side-table check: `storage` may reset the raw word, which would hide
      // a kept slot that was wrongly accepted.
      EXPECT_EQ(storage.validatedWord(fake.id()), row.kept ? word : 0);
      // The side table agrees.
      EXPECT_EQ(storage.storage(fake.id()).load(), row.kept ? word : 0);

      // Points the id back at its own metadata before the cleanup.
      fake.slot = fake.metadata;
      // The kClassPurged row has already purged this word, so it must not be purged a second time.
      if (row.change != kClassPurged) storage.purgeClassWord(classWord);
      Storage::free(m.block());
    }
    EXPECT_EQ(storage.collectQueue(), 0u);
  }
}
