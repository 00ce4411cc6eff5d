// The capture engine's hit counters without a JVM: the Java side is a fake
// that answers collections from a prepared reply and records the calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "config/roz/RozHitStatsManager.h"
#include "platform/IPCFiles.h"
#include "platform/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// What the fake Java side answers and what it was asked.
struct FakeRozJava : RozHitStatsManager::JavaSide {
  // collect
  bool threadsFail = false;
  bool keyArrayFails = false;
  bool nullReply = false;
  std::vector<int64_t> reply = {0};
  std::vector<std::vector<long long>> keysPassed;
  // globalTable
  std::vector<int64_t> global;
  bool globalUnreadable = false;
  // endedThreadTables
  std::vector<std::vector<int64_t>> threadTables;
  std::vector<std::string> calls;

  long long collect(Zor::Context*, const std::function<std::vector<long long>()>& takeKeys,
                    bool& keyArrayFailed, int64_t* buffer, long long capacity) override {
    calls.push_back("rHC");
    if (threadsFail) return kNoThreads;
    std::vector<long long> keys = takeKeys();
    keyArrayFailed = keyArrayFails && !keys.empty();
    keysPassed.push_back(keyArrayFailed ? std::vector<long long>() : keys);
    if (nullReply) return kNoReply;
    const long long copied = std::min<long long>(static_cast<long long>(reply.size()), capacity);
    std::copy(reply.begin(), reply.begin() + copied, buffer);
    return static_cast<long long>(reply.size());
  }
  void endedThreadTables(Zor::Thread&, const std::function<void(const int64_t*, int)>& table) override {
    for (const auto& t : threadTables) table(t.data(), static_cast<int>(t.size()));
  }
  long long globalTable(Zor::Context*, int64_t* buffer, long long capacity) override {
    if (globalUnreadable) return -1;
    const long long copied = std::min<long long>(static_cast<long long>(global.size()), capacity);
    std::copy(global.begin(), global.begin() + copied, buffer);
    return copied;
  }
  void markFilteredHashKey(Zor::Context*, long long hashKey) override {
    calls.push_back("mHWNTK " + std::to_string(hashKey));
  }
  void updatePendingTinyLink(Zor::Context*, long long hashKey, int hitIndex, const signed char* tinyKey,
                             int size) override {
    calls.push_back("link " + std::to_string(hashKey) + " " + std::to_string(hitIndex) + " " +
                    std::to_string(tinyKey[0]) + " " + std::to_string(size));
  }
  // fixateHashKey and hashKeysGeneration
  bool fixFails = false;
  bool generationUnreadable = true;
  long long generation = 0;
  bool fixateHashKey(Zor::Context*, long long hashKey) override {
    calls.push_back("fHTK " + std::to_string(hashKey));
    return !fixFails;
  }
  bool hashKeysGeneration(Zor::Context*, long long& out) override {
    if (generationUnreadable) return false;
    out = generation;
    return true;
  }
};

Key::PRequestKeyV5 rozKey(const std::string& method, const std::string& checksum = "c1") {
  Key::PRequestKeyV5 key;
  key.set_class_name("com/acme/Orders");
  key.set_method_name(method);
  key.set_method_desc("()V");
  key.set_event_type(Key::EXCEPTION);
  key.mutable_java_checksum()->set_class_checksum(checksum);
  return key;
}

std::map<long long, long long> plain(const std::map<ExceptionContextKey, long long>& counts) {
  std::map<long long, long long> out;
  for (const auto& [key, count] : counts) out[key.address] = count;
  return out;
}

class RozCountersFixture : public ::testing::Test {
 protected:
  static fs::path locksFolder() {
    return fs::temp_directory_path() / ("roz-counters-locks-" + std::to_string(::getpid()));
  }
  static void SetUpTestSuite() {
    fs::create_directories(locksFolder());
    IPCFiles::setLocksPath(locksFolder().string());
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(locksFolder(), ignored);
  }
  void SetUp() override {
    static Roz* registered = new Roz();  // registers the capture engine's settings once
    (void)registered;
    GlobalSettings::instance().reset();
    Roz::registerSettings();
    auto java = std::make_unique<FakeRozJava>();
    java_ = java.get();
    stats_ = std::make_unique<RozHitStatsManager>(std::move(java));
  }
  void TearDown() override { GlobalSettings::instance().reset(); }

  std::map<long long, long long> compiled() {
    std::map<ExceptionContextKey, long long> counts;
    stats_->compileStats(counts);
    return plain(counts);
  }
  std::vector<std::string> lines() { return agentLogTexts(app_.capture()); }

  TestApplicationServices app_{"RozCountersTest"};
  FakeRozJava* java_ = nullptr;
  std::unique_ptr<RozHitStatsManager> stats_;
};

TEST_F(RozCountersFixture, ModesGiveTheTableGeometry) {
  struct Case {
    int mode;
    int buckets;
    int entries;
    bool warned;
  };
  const Case cases[] = {{0, 4096, 4, false}, {1, 8192, 4, false}, {2, 16384, 8, false}, {3, 32768, 8, false},
                        {4, 4096, 4, true},  {7, 4096, 4, true},  {-1, 4096, 4, true}};
  for (const Case& c : cases) {
    RozHitStatsManager stats(std::make_unique<FakeRozJava>());
    EXPECT_FALSE(stats.initialized());
    stats.init(c.mode);
    EXPECT_EQ(c.buckets, stats.numBuckets()) << c.mode;
    EXPECT_EQ(c.entries, stats.numEntries()) << c.mode;
    EXPECT_EQ(c.buckets * c.entries * 2, stats.tableLongs()) << c.mode;
    EXPECT_EQ(c.warned ? 0 : c.mode, stats.threadMemMode());
  }
  const std::vector<std::string> warnings(3, "NHM: invalid thread.mem.mode. Falling back to default.");
  EXPECT_EQ(warnings, lines());
}

TEST_F(RozCountersFixture, ACollectionAddsTheReplyAndTheEndedThreadsToTheTotals) {
  stats_->init(0);
  // An ended thread: key 5 twice in its first table, key 9 in its second.
  const std::vector<int64_t> first = {5, 2, 0, 0, 5, 3};
  const std::vector<int64_t> second = {9, 4};
  stats_->addEndedThreadStatsInternal(first.data(), static_cast<int>(first.size()));
  stats_->addEndedThreadStatsInternal(second.data(), static_cast<int>(second.size()));
  java_->reply = {2, 5, 10, 7, 1};
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{5, 15}, {7, 1}, {9, 4}}), compiled());
  // The exchange took them: the next report starts empty.
  EXPECT_TRUE(compiled().empty());
  // Collections add up until a compile; a reset empties.
  java_->reply = {1, 7, 2};
  stats_->resetHitCounts(nullptr);
  stats_->resetHitCounts(nullptr);
  stats_->resetStats();
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{7, 2}}), compiled());
  // Unsigned hash keys keep their bits.
  java_->reply = {1, -3, 1};
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{-3, 1}}), compiled());
  EXPECT_TRUE(lines().empty());
}

TEST_F(RozCountersFixture, AReplyWithNoPairsAddsOnlyTheEndedThreads) {
  stats_->init(0);
  const std::vector<int64_t> ended = {11, 6};
  stats_->addEndedThreadStatsInternal(ended.data(), 2);
  java_->reply = {0};
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{11, 6}}), compiled());
}

TEST_F(RozCountersFixture, APairCountBeyondTheReplyIsClampedToTheCopiedPairs) {
  stats_->init(0);
  // N = 5 but only two pairs (and half of a third) came back.
  java_->reply = {5, 1, 10, 2, 20, 3};
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{1, 10}, {2, 20}}), compiled());
  // A negative N counts as none.
  java_->reply = {-4, 1, 10};
  stats_->resetHitCounts(nullptr);
  EXPECT_TRUE(compiled().empty());
  // A reply longer than the buffer (2 x table) is read up to the buffer only.
  const long long capacity = 2LL * stats_->tableLongs();
  java_->reply.assign(static_cast<size_t>(capacity + 10), 1);
  java_->reply[0] = capacity;  // claims more pairs than fit
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ((std::map<long long, long long>{{1, (capacity - 1) / 2}}), compiled());
}

TEST_F(RozCountersFixture, FailedCollections) {
  stats_->init(0);
  stats_->mapRequestKeyToHashKey(rozKey("a"), 41);
  stats_->requestResetSnapshot(rozKey("a"));
  const std::vector<int64_t> ended = {3, 1};
  stats_->addEndedThreadStatsInternal(ended.data(), 2);

  // No thread array: nothing called with keys, the resets wait.
  java_->threadsFail = true;
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ(1, stats_->pendingSnapshotResets());
  // A null reply: the ended threads are not drained.
  java_->threadsFail = false;
  java_->nullReply = true;
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ(std::vector<long long>{41}, java_->keysPassed.back());
  EXPECT_EQ(0, stats_->pendingSnapshotResets());
  EXPECT_TRUE(compiled().empty());
  // A key array that cannot be made: the collection goes on without the
  // keys, which go back to the set for the next one.
  stats_->requestResetSnapshot(rozKey("a"));
  java_->nullReply = false;
  java_->keyArrayFails = true;
  java_->reply = {0};
  stats_->resetHitCounts(nullptr);
  EXPECT_TRUE(java_->keysPassed.back().empty());
  EXPECT_EQ(1, stats_->pendingSnapshotResets());
  EXPECT_EQ((std::map<long long, long long>{{3, 1}}), compiled());
  java_->keyArrayFails = false;
  stats_->resetHitCounts(nullptr);
  EXPECT_EQ(std::vector<long long>{41}, java_->keysPassed.back());
  EXPECT_EQ(0, stats_->pendingSnapshotResets());

  EXPECT_EQ((std::vector<std::string>{"NHM: Failed to map all threads", "NHM: Failed to get stats",
                                      "NHM: failed to create Zor::Array with size: 1"}),
            lines());
}

TEST_F(RozCountersFixture, SnapshotResetsPassEachHashKeyOnce) {
  stats_->init(0);
  // Never seen with a hash key: nothing to reset.
  stats_->requestResetSnapshot(rozKey("unknown"));
  EXPECT_EQ(0, stats_->pendingSnapshotResets());
  // Two keys sharing a hash key, and a key whose hash key changed.
  stats_->mapRequestKeyToHashKey(rozKey("a"), 77);
  stats_->mapRequestKeyToHashKey(rozKey("b"), 77);
  stats_->mapRequestKeyToHashKey(rozKey("c"), 5);
  stats_->mapRequestKeyToHashKey(rozKey("c"), 6);
  long long hash = 0;
  ASSERT_TRUE(stats_->requestKeyToHitHash(rozKey("c"), &hash));
  EXPECT_EQ(6, hash);
  // The complete order: another checksum is another key.
  EXPECT_FALSE(stats_->requestKeyToHitHash(rozKey("c", "c2"), &hash));
  stats_->requestResetSnapshot(rozKey("a"));
  stats_->requestResetSnapshot(rozKey("b"));
  stats_->requestResetSnapshot(rozKey("c"));
  stats_->resetHitCounts(nullptr);
  stats_->resetHitCounts(nullptr);
  ASSERT_EQ(2u, java_->keysPassed.size());
  EXPECT_EQ((std::vector<long long>{6, 77}), java_->keysPassed[0]);
  EXPECT_TRUE(java_->keysPassed[1].empty());
}

TEST_F(RozCountersFixture, ABucketHoldsItsEntriesAndDropsTheRest) {
  stats_->init(2);  // 16384 buckets of 8
  std::vector<int64_t> table;
  // Nine keys with equal low 14 bits, 1..9 hits each.
  for (int64_t i = 1; i <= 9; ++i) {
    table.push_back(3 + (i << 14));
    table.push_back(i);
  }
  stats_->addEndedThreadStatsInternal(table.data(), static_cast<int>(table.size()));
  // The same keys again: the first eight add to their entries.
  stats_->addEndedThreadStatsInternal(table.data(), static_cast<int>(table.size()));
  stats_->resetHitCounts(nullptr);
  std::map<long long, long long> expected;
  for (int64_t i = 1; i <= 8; ++i) expected[3 + (i << 14)] = 2 * i;
  EXPECT_EQ(expected, compiled());
  // A null table and a table longer than a thread's are bounded.
  stats_->addEndedThreadStatsInternal(nullptr, 1024);
  std::vector<int64_t> longTable(1030, 0);
  longTable[1024] = 99;
  longTable[1025] = 1;
  stats_->addEndedThreadStatsInternal(longTable.data(), static_cast<int>(longTable.size()));
  stats_->resetHitCounts(nullptr);
  EXPECT_TRUE(compiled().empty());
}

// Eight ending threads against the worker's drains: every count arrives in
// exactly one collection. Each key has a bucket of its own here: an entry
// the drain frees can only be claimed again by its own key.
TEST_F(RozCountersFixture, EndingThreadsRacingTheDrainLoseNothing) {
  stats_->init(0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr int kKeys = 64;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int64_t> table;
      for (int k = 1; k <= kKeys; ++k) {
        table.push_back(k * 7);  // the same keys on every thread
        table.push_back(k);
      }
      for (int r = 0; r < kRounds; ++r) stats_->addEndedThreadStatsInternal(table.data(), 2 * kKeys);
      running.fetch_sub(1);
    });
  }
  std::map<long long, long long> total;
  java_->reply = {0};
  while (running.load() > 0) {
    stats_->resetHitCounts(nullptr);
    for (const auto& [key, count] : compiled()) total[key] += count;
  }
  for (std::thread& t : threads) t.join();
  stats_->resetHitCounts(nullptr);
  for (const auto& [key, count] : compiled()) total[key] += count;

  std::map<long long, long long> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 1; k <= kKeys; ++k) expected[k * 7] += static_cast<long long>(k) * kRounds;
  }
  EXPECT_EQ(expected, total);
}

// The race above many times over, with a fresh manager each time and every
// core kept busy by spinning threads, so that adders and drains are
// preempted in the middle of their steps. Two keys share each bucket here: a
// count the drain left behind an emptied entry went to whichever of them
// claimed it next. The ThreadSanitizer build (build-tsan) runs it as well.
TEST_F(RozCountersFixture, EndingThreadsRacingTheDrainLoseNothingUnderLoad) {
  constexpr int kLoops = 40;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  constexpr int kKeyPairs = 32;
  constexpr int64_t kBuckets = 4096;  // mode 0
  std::vector<int64_t> table;
  std::map<long long, long long> expected;
  for (int k = 1; k <= kKeyPairs; ++k) {
    for (int64_t key : {int64_t{k}, k + kBuckets}) {
      table.push_back(key);
      table.push_back(k);
      expected[key] = static_cast<long long>(k) * kRounds * kThreads;
    }
  }

  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  const unsigned spinners = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < spinners; ++i) {
    load.emplace_back([&loading] {
      while (loading.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int loop = 0; loop < kLoops && !HasFailure(); ++loop) {
    SCOPED_TRACE("loop " + std::to_string(loop));
    RozHitStatsManager stats(std::make_unique<FakeRozJava>());
    stats.init(0);
    std::atomic<int> adding{kThreads};
    std::vector<std::thread> enders;
    for (int t = 0; t < kThreads; ++t) {
      enders.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) stats.addEndedThreadStatsInternal(table.data(), 4 * kKeyPairs);
        adding.fetch_sub(1);
      });
    }
    std::map<long long, long long> total;
    auto drain = [&] {
      stats.resetHitCounts(nullptr);
      std::map<ExceptionContextKey, long long> counts;
      stats.compileStats(counts);
      for (const auto& [key, count] : plain(counts)) total[key] += count;
    };
    // A short pause between drains: a drain that followed the last at once
    // would keep out the ending threads, which wait for it.
    while (adding.load() > 0) {
      drain();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    for (std::thread& t : enders) t.join();
    drain();
    EXPECT_EQ(expected, total);
  }
  loading.store(false);
  for (std::thread& t : load) t.join();
}

TEST_F(RozCountersFixture, GlobalTableStats) {
  stats_->init(0);
  unsigned total = 0, full = 0, occupied = 0;
  java_->global.assign(static_cast<size_t>(stats_->tableLongs()), 0);
  stats_->globalTableStats(nullptr, &total, &full, &occupied);
  EXPECT_EQ(4096u, total);
  EXPECT_EQ(0u, full);
  EXPECT_EQ(0u, occupied);
  // Bucket 0 full (4 keys), bucket 1 with one key, bucket 4095 with one.
  for (int e = 0; e < 4; ++e) java_->global[2 * e] = 100 + e;
  java_->global[8] = 7;
  java_->global[static_cast<size_t>(stats_->tableLongs()) - 2] = 9;
  stats_->globalTableStats(nullptr, &total, &full, &occupied);
  EXPECT_EQ(1u, full);
  EXPECT_EQ(3u, occupied);
  // An unreadable table: all bits set.
  java_->globalUnreadable = true;
  stats_->globalTableStats(nullptr, &total, &full, &occupied);
  EXPECT_EQ(4096u, total);
  EXPECT_EQ(~0u, full);
  EXPECT_EQ(~0u, occupied);
}

TEST_F(RozCountersFixture, FilteredExceptionsAreLoggedAgainstTheGlobalTable) {
  stats_->init(0);
  // Off (-1): the Java side is told, nothing is logged or kept.
  stats_->addFilteredException(nullptr, 12);
  EXPECT_EQ(std::vector<std::string>{"mHWNTK 12"}, java_->calls);
  EXPECT_TRUE(lines().empty());

  GlobalSettings::instance().loadSettings({{"kavrin.quenta.roz.log.filtered.ex", "5"}},
                                          GlobalSettings::PROPERTIES_LEVEL);
  stats_->addFilteredException(nullptr, 12);
  stats_->addFilteredException(nullptr, -2);
  stats_->addFilteredException(nullptr, 40);  // not in the global table
  java_->global.assign(static_cast<size_t>(stats_->tableLongs()), 0);
  java_->global[0] = 12;
  java_->global[10] = -2;
  java_->global[20] = 13;  // in the table, not filtered
  java_->reply = {2, 12, 3, 13, 1};
  stats_->resetHitCounts(nullptr);
  stats_->printFilteredExceptionsStats(nullptr);
  EXPECT_EQ((std::vector<std::string>{"ROZ-HSM-AFE: Adding key: 12", "ROZ-HSM-AFE: Adding key: -2",
                                      "ROZ-HSM-AFE: Adding key: 40", "ROZ-HSM-AFE: key = 12, count = 3",
                                      "ROZ-HSM-AFE: key = 18446744073709551614, count = 0",
                                      "ROZ-HSM-AFE: Total GT filtered exceptions: 2"}),
            lines());
}

TEST_F(RozCountersFixture, TinyKeyLinksGoToTheJavaSide) {
  stats_->init(0);
  const signed char tinyKey[RozHitStatsManager::kTinyKeySize] = {9};
  stats_->updatePendingTinyLink(nullptr, 55, 3, tinyKey);
  stats_->fixateHashKey(nullptr, 56);
  EXPECT_EQ((std::vector<std::string>{"link 55 3 9 21", "fHTK 56"}), java_->calls);
}

// fHTK marks a key handled in the Java table until its generation moves:
// a key handed over is handed over again only once the generation moved,
// or when the call did not return normally; without a generation (no
// binding, an error pending) every key goes over.
TEST_F(RozCountersFixture, AHashKeyIsFixedAgainOnlyOnceTheJavaTablesGenerationMoved) {
  struct Step {
    const char* name;
    long long key;
    long long generation;
    bool readable;
    bool fails;
    bool called;
  } steps[] = {
      {"a new key", 56, 5, true, false, true},
      {"the same key and generation", 56, 5, true, false, false},
      {"another key", 57, 5, true, false, true},
      {"the first key still", 56, 5, true, false, false},
      {"the generation moved", 56, 6, true, false, true},
      {"and is kept", 56, 6, true, false, false},
      {"no generation", 56, 6, false, false, true},
      {"no generation again", 56, 6, false, false, true},
      {"a call that threw", 58, 6, true, true, true},
      {"is made again", 58, 6, true, false, true},
      {"until one returned", 58, 6, true, false, false},
      {"hash key 0 like any", 0, 6, true, false, true},
      {"hash key 0 again", 0, 6, true, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    java_->calls.clear();
    java_->generationUnreadable = !s.readable;
    java_->generation = s.generation;
    java_->fixFails = s.fails;
    stats_->fixateHashKey(nullptr, s.key);
    EXPECT_EQ(
        s.called ? std::vector<std::string>{"fHTK " + std::to_string(s.key)} : std::vector<std::string>{},
        java_->calls);
  }
}

}  // namespace
