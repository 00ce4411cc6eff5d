// The frame-id registry: allocation once per method key, the waiting rule,
// reverts and the locals-table codes.

#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "platform/LocalStorageMap.h"

#include "support/PageSourceSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Zor::Method;

namespace {

// Keeps each log line with a letter for its level in front, so that tests can compare level and
// text in one string. The bool argument is not recorded.
struct Lines : Zor::LogCallback {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    // Tests request ids from several threads at once, and each of them may log. The tests read the
    // lines without the lock, after those threads have answered.
    std::lock_guard<std::mutex> guard(mutex);
    lines.push_back(line);
  }
  void zorWarn(const std::string& t, bool) override { add("W " + t); }
  void zorError(const std::string& t, bool) override { add("E " + t); }
  void zorInfo(const std::string& t, bool) override { add("I " + t); }
  void bytesLoadedTime(unsigned long long) override {}
};

// Each test gets its own table of locals codes and log lines; keys are made
// unique per test so that the process-wide registry does not carry answers
// over between tests run in one process.
class FrameIds : public ::testing::Test {
 protected:
  // Method::localTables is a process-wide pointer. Swapping in an empty table makes ids start at 1
  // in each test, which the exact numbers below depend on.
  void SetUp() override {
    saved_ = Method::localTables;
    Method::localTables = &table_;
    Zor::VM::Instance::inst()->registerLogCallback(&lines_);
  }
  void TearDown() override {
    // Must happen before lines_ is destroyed with the fixture, or the instance would keep a
    // pointer to a dead callback.
    Zor::VM::Instance::inst()->registerLogCallback(nullptr);
    Zor::VM::Instance::inst()->config()->setVerboseInst(false);
    Zor::VM::Instance::inst()->config()->setLogFrameIds(false);
    Method::localTables = saved_;
  }
  // Puts the running test's name before the text and uses loader id 7: in LogLinesOfARequest,
  // key("logged") hashes "LogLinesOfARequestlogged". Tests that pass the text themselves must
  // build it the same way to reach the same id.
  long long key(const std::string& method) {
    return Method::convertToFrameIndexKey(
        7, ::testing::UnitTest::GetInstance()->current_test_info()->name() + method);
  }

  ZizoDude::GrowablePointersArray table_;
  ZizoDude::GrowablePointersArray* saved_ = nullptr;
  Lines lines_;
};

// Waits, within a generous limit, for a thread's answer.
int answerOf(std::future<int>& answer) {
  // Calling get() at once would block for good if a waiter were never released. The -100 is
  // neither an id nor one of the failure answers 0 and -1, so a timeout shows up as a failed
  // comparison.
  return answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? answer.get() : -100;
}

}  // namespace

// The hashed text is the method key, "#" and the loader id. Loader 12 with "a" gives "a#12" and
// loader 2 with "a1" gives "a1#2", where plain joining would give "a12" and "a12" and so one key
// for two methods.
TEST_F(FrameIds, KeyHashesMethodKeyAndLoaderId) {
  long long a = Method::convertToFrameIndexKey(1, "com/example/Foo.bar(I)V");
  EXPECT_EQ(a, Method::convertToFrameIndexKey(1, "com/example/Foo.bar(I)V"));
  EXPECT_NE(a, Method::convertToFrameIndexKey(2, "com/example/Foo.bar(I)V"));
  EXPECT_NE(a, Method::convertToFrameIndexKey(1, "com/example/Foo.bar(J)V"));
  // "#" separates the loader id: these two texts differ.
  EXPECT_NE(Method::convertToFrameIndexKey(12, "a"), Method::convertToFrameIndexKey(2, "a1"));
  // Pinned: the first 64 bits of MurmurHash3 x64 128 (seed 2134123) of
  // "com/example/Foo.bar(I)V#1", checked against an independent
  // implementation.
  EXPECT_EQ(a, 3274970736593859163LL);
}

TEST_F(FrameIds, FirstRequestAllocatesLaterOnesReuse) {
  int first = Method::generateFrameIndex(key("a"));
  int second = Method::generateFrameIndex(key("b"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(Method::generateFrameIndex(key("a")), 1);
  // The overload that takes loader id and text must arrive at the same key as key("b"), and so at
  // the id already given.
  EXPECT_EQ(Zor::generateFrameIndex(
                7, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "b"),
            2);
  EXPECT_EQ(table_.size(), 2);
  // Ids count from 1 and indexes from 0, so id 2 is index 1. A key without an id gives -1, and
  // asking for it allocates nothing.
  EXPECT_EQ(Method::frameIndexForKey(key("b")), 1);
  EXPECT_EQ(Method::frameIndexForKey(key("never asked")), -1);
}

TEST_F(FrameIds, ConcurrentRequestsForOneKeyGetOneId) {
  constexpr int kThreads = 8;
  std::vector<std::future<int>> answers;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int t = 0; t < kThreads; ++t) {
    // Each task holds its own copy of the shared future and blocks on it, so the eight requests
    // start as close together as possible. The async policy forces real threads; a deferred task
    // would not run until get().
    answers.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return Method::generateFrameIndex(key("shared"));
    }));
  }
  go.set_value();
  std::set<int> ids;
  for (auto& answer : answers) ids.insert(answerOf(answer));
  EXPECT_EQ(ids, (std::set<int>{1}));
  // One slot for eight requests: a thread that lost the race must not leave a spare slot behind.
  EXPECT_EQ(table_.size(), 1);
}

TEST_F(FrameIds, ConcurrentRequestsForManyKeysGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 300;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> got(kThreads, std::vector<int>(kKeys));
  for (int t = 0; t < kThreads; ++t) {
    // Thread t starts 37 * t keys further on and wraps around, so the threads meet on the same
    // keys at different times: for t = 3 and i = 250 the key is (250 + 111) % 300 = 61. Each
    // thread writes to its own row of got, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i)
        got[t][(i + t * 37) % kKeys] = Method::generateFrameIndex(key(std::to_string((i + t * 37) % kKeys)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> distinct;
  for (int i = 0; i < kKeys; ++i) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][i], got[0][i]) << i;
    distinct.insert(got[0][i]);
  }
  // 300 distinct ids with lowest 1 and highest 300 leave no gap, so no id was wasted when two
  // threads raced for a key.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kKeys);
  EXPECT_EQ(table_.size(), kKeys);
}

TEST_F(FrameIds, WaitersEndWhenTheCellIsPublished) {
  // Another thread is allocating this key's frame id.
  unsigned int* cell = Zor::methodsToFrames.add(static_cast<unsigned long long>(key("busy")));
  ASSERT_NE(cell, nullptr);
  // All ones marks a cell whose id is still being allocated. The test plays the allocating thread
  // by writing the marker itself, so it decides when the wait ends.
  __atomic_store_n(cell, 0xFFFFFFFFu, __ATOMIC_RELEASE);
  std::future<int> requester =
      std::async(std::launch::async, [&] { return Method::generateFrameIndex(key("busy")); });
  std::future<int> reader =
      std::async(std::launch::async, [&] { return Method::frameIndexForKey(key("busy")); });
  // Both are waiting before the allocating thread gives up (a loaded machine
  // may start them late; publishing before they wait would test nothing).
  while (Method::frameIdWaiters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Still waiting after 20 ms: the marker must not be returned as an id, nor may the requester
  // allocate one of its own.
  EXPECT_EQ(requester.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The allocating thread failed and published 0.
  __atomic_store_n(cell, 0u, __ATOMIC_RELEASE);
  // The same published 0 reads differently through the two calls: generateFrameIndex returns it as
  // "no id", while frameIndexForKey reports a missing index as -1.
  EXPECT_EQ(answerOf(requester), 0);
  EXPECT_EQ(answerOf(reader), -1);
}

TEST_F(FrameIds, FailedAllocationPublishesZeroAndLaterRequestsRetry) {
  // With 512 slots taken, the next id needs a new page, which is the step made to fail below. With
  // room left on the first page the request would succeed without asking for memory.
  ASSERT_EQ(table_.extend(512), 512);  // the first page is full
  Zor::VM::Instance::inst()->config()->setLogFrameIds(true);
  {
    PageSourceSupport::FailingPages noMemory(0);
    std::vector<std::future<int>> answers;
    // Whether a thread waits for another's failed attempt or makes its own depends on timing, but
    // the answer must be 0 either way.
    for (int t = 0; t < 4; ++t) {
      answers.push_back(std::async(std::launch::async, [&] { return Method::generateFrameIndex(key("m")); }));
    }
    for (auto& answer : answers) EXPECT_EQ(answerOf(answer), 0);
    // The cell stays in the registry after the failure, holding 0 rather than the busy marker,
    // which would leave later requests waiting.
    unsigned int* cell = Zor::methodsToFrames.find(static_cast<unsigned long long>(key("m")));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(*cell, 0u);
    EXPECT_EQ(Method::frameIndexForKey(key("m")), -1);
  }
  EXPECT_EQ(table_.size(), 512);
  bool errorLogged = false;
  // Looks for one matching line instead of comparing the whole list, because the number of failed
  // attempts that log depends on how the threads overlapped.
  for (const std::string& line : lines_.lines) {
    if (line == "E Unable to allocate a frame id for method: " + std::to_string(key("m"))) errorLogged = true;
  }
  EXPECT_TRUE(errorLogged);
  // noMemory went out of scope with the block above, so pages can be had again and the same key
  // now gets an id beyond the full first page.
  int id = Method::generateFrameIndex(key("m"));
  EXPECT_GT(id, 512);
  EXPECT_EQ(Method::frameIndexForKey(key("m")), id - 1);
}

TEST_F(FrameIds, WithoutATableNoIdIsHandedOut) {
  Method::localTables = nullptr;
  EXPECT_EQ(Method::generateFrameIndex(key("x")), 0);
  // Without a table the lookup must answer 200, the code for a missing slot, and not follow the
  // null pointer.
  EXPECT_EQ(Method::localsErrorCode(0), 200);
}

TEST_F(FrameIds, LogLinesOfARequest) {
  Zor::VM::Instance::inst()->config()->setVerboseInst(true);
  int id = Method::generateFrameIndex(key("logged"));
  ASSERT_EQ(id, 1);
  EXPECT_EQ(lines_.lines, (std::vector<std::string>{
                              "I FrameId = 1, generated for method: " + std::to_string(key("logged")),
                              "I V-INST: gFI (native): frameId = 1",
                          }));
}

TEST_F(FrameIds, LocalsCodesTranslate) {
  struct Case {
    int code;
    int error;
  };
  // Codes 0 to -4 map to 0 and 201 to 204, that is 200 minus the code for the negative ones;
  // anything else becomes 255. The 200 in the last row is an input like any other unknown code,
  // not the "no slot" answer.
  const Case cases[] = {{0, 0}, {-1, 201}, {-2, 202}, {-3, 203}, {-4, 204}, {7, 255}, {-5, 255}, {200, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(Zor::translateLocalsErrorCodeToJVMTI(c.code), c.error) << c.code;
    int id = Method::generateFrameIndex(key("code" + std::to_string(c.code)));
    ASSERT_GT(id, 0);
    Zor::registerLocalsTable(id, c.code);
    // registerLocalsTable takes the id, localsErrorCode the index, hence the minus one.
    EXPECT_EQ(Method::localsErrorCode(id - 1), c.error) << c.code;
  }
  // The loop filled only eight slots, so index 100 lies past them and -1 before them; both count
  // as having no slot.
  EXPECT_EQ(Method::localsErrorCode(100), 200);
  EXPECT_EQ(Method::localsErrorCode(-1), 200);
  EXPECT_TRUE(lines_.lines.empty());  // quiet unless verbose
}

TEST_F(FrameIds, LocalsTableForMissingOrBadFrameIds) {
  Zor::VM::Instance::inst()->config()->setVerboseInst(true);
  Method::addLocalsTable(0, 0);
  Method::addLocalsTable(-3, 0);
  int id = Method::generateFrameIndex(key("ok"));
  // Drops the lines of the two calls above and of the allocation, so that just the line for the
  // good id is compared.
  lines_.lines.clear();
  Method::addLocalsTable(id, -2);
  EXPECT_EQ(lines_.lines,
            (std::vector<std::string>{"I V-INST: addLocalsTable: locals table added for frameId 1"}));
  Zor::VM::Instance::inst()->config()->setVerboseInst(false);
  lines_.lines.clear();
  Method::addLocalsTable(0, 0);
  Method::addLocalsTable(-3, 0);
  // The missing table is an error whether verbose or not; a bad id is quiet.
  EXPECT_EQ(lines_.lines,
            (std::vector<std::string>{"E V-INST: addLocalsTable: null locals table for frameId 0"}));
}

TEST_F(FrameIds, RevertForgetsTheIdAndFreesItsSlot) {
  int id = Method::generateFrameIndex(key("undone"));
  Method::generateFrameIndex(key("kept"));
  Method::addLocalsTable(id, -3);
  Zor::VM::Instance::inst()->config()->setVerboseInst(true);
  // The second key has no cell. It must be skipped without a log line and without disturbing the
  // first.
  Method::revertFrameIds({key("undone"), key("never asked")});
  EXPECT_EQ(lines_.lines, (std::vector<std::string>{"I V-INST: revertFrameIds (native): frameId = 1"}));
  EXPECT_EQ(Method::frameIndexForKey(key("undone")), -1);
  EXPECT_EQ(Method::localsErrorCode(id - 1), 200);
  // size() went from 2 to 1 although the slot that remains is the one at index 1, so it must not
  // be taken for the highest index in use plus one.
  EXPECT_EQ(table_.size(), 1);
  // A new request allocates afresh: the slot comes back without the old code.
  int again = Method::generateFrameIndex(key("undone"));
  ASSERT_GT(again, 0);
  EXPECT_EQ(Method::localsErrorCode(again - 1), 0);
  EXPECT_EQ(Method::frameIndexForKey(key("kept")), 1);
}

TEST_F(FrameIds, KnownFrameIdIsRecordedAndTheTableGrown) {
  std::string methodKey =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "known";
  Method::registerFrameIndexHelper(40, 7, methodKey);
  // Id 40 is index 39, yet the table grows to 41 entries. That is why the next allocation at the
  // end of this test takes index 41 and returns id 42.
  EXPECT_EQ(table_.size(), 41);
  EXPECT_EQ(Method::frameIndexForKey(Method::convertToFrameIndexKey(7, methodKey)), 39);
  EXPECT_EQ(Zor::generateFrameIndex(7, methodKey), 40);
  EXPECT_EQ(Method::localsErrorCode(39), 0);
  // Ids that are no frame ids are not recorded; a request then allocates.
  std::string other = methodKey + "2";
  Method::registerFrameIndexHelper(-1, 7, other);
  Method::registerFrameIndexHelper(0, 7, other);
  EXPECT_EQ(Method::frameIndexForKey(Method::convertToFrameIndexKey(7, other)), -1);
  EXPECT_EQ(Zor::generateFrameIndex(7, other), 42);
}
