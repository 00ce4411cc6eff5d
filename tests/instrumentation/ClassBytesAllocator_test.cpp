#include "instrumentation/ClassBytesAllocator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "instrumentation/ArenaAllocatorUtil.h"
#include "protocol/messages/LiveDebugging.pb.h"

#include <google/protobuf/arena.h>

namespace {

using Alloc = ClassBytesAllocator;

// Each case runs on a thread of its own, so it starts without pages and its
// cached pages go when it ends.
template <class F>
void onFreshThread(F body) {
  std::thread worker(body);
  worker.join();
}

TEST(ClassBytesAllocator, LargestPageRecordAndFirstHugeOne) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    void* fits = a.allocate(65496, false);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(Alloc::chunkOf(fits)->kind, Alloc::OneTime);
    EXPECT_EQ(Alloc::chunkOf(fits)->pageSize, 65536);
    EXPECT_EQ(Alloc::recordOf(fits)->capacity, 65496);
    void* huge = a.allocate(65497, false);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(Alloc::chunkOf(huge)->kind, Alloc::Huge);
    EXPECT_EQ(Alloc::chunkOf(huge)->pageSize, 65536);
    EXPECT_EQ(Alloc::recordOf(huge)->capacity, 65504);
    void* cachedHuge = a.allocate(65497, true);
    EXPECT_EQ(Alloc::chunkOf(cachedHuge)->kind, Alloc::Huge);
    const long before = Alloc::mappedPages();
    a.free(huge);
    a.free(cachedHuge);
    EXPECT_EQ(Alloc::mappedPages(), before - 2);
    a.free(fits);
  });
}

TEST(ClassBytesAllocator, SizesRoundUpToEight) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    void* p = a.allocate(13, false);
    EXPECT_EQ(Alloc::recordOf(p)->capacity, 16);
    void* q = a.allocate(16, false);
    EXPECT_EQ(static_cast<unsigned char*>(q) - static_cast<unsigned char*>(p),
              16 + Alloc::RECORD_HEADER_SIZE);
    a.free(p);
    a.free(q);
  });
}

TEST(ClassBytesAllocator, LastCachedRecordIsReusedInPlace) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    void* first = a.allocate(100, true);
    Alloc::Chunk* chunk = Alloc::chunkOf(first);
    EXPECT_EQ(chunk->kind, Alloc::Cached);
    Alloc::Record* freeBefore = chunk->freeRecord;
    const int capacityBefore = freeBefore->capacity;
    for (int i = 0; i < 1000; ++i) {
      void* again = a.allocate(4000, true);
      ASSERT_EQ(Alloc::chunkOf(again), chunk);
      ASSERT_EQ(Alloc::recordOf(again), freeBefore);
      a.free(again);
      ASSERT_EQ(chunk->freeRecord, freeBefore);
      ASSERT_EQ(chunk->freeRecord->capacity, capacityBefore);
    }
    // The whole page taken and given back restores it too.
    a.free(first);
    void* whole = a.allocate(Alloc::MAX_RECORD_SIZE, true);
    EXPECT_EQ(Alloc::chunkOf(whole), chunk);
    a.free(whole);
    EXPECT_EQ(chunk->freeRecord->capacity, Alloc::MAX_RECORD_SIZE);
  });
}

TEST(ClassBytesAllocator, CachedRecordNotLastStaysUsedThenSecondChunkThenOneTime) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    void* first = a.allocate(30000, true);
    void* second = a.allocate(30000, true);
    a.free(first);  // not the last one: its space stays used
    void* third = a.allocate(30000, true);
    EXPECT_NE(Alloc::chunkOf(third), Alloc::chunkOf(first));
    EXPECT_EQ(Alloc::chunkOf(third)->kind, Alloc::Cached);
    EXPECT_EQ(Alloc::chunkOf(first)->next, Alloc::chunkOf(third));
    void* fourth = a.allocate(30000, true);
    EXPECT_EQ(Alloc::chunkOf(fourth), Alloc::chunkOf(third));
    void* fifth = a.allocate(30000, true);
    EXPECT_EQ(Alloc::chunkOf(fifth)->kind, Alloc::OneTime);
    a.free(second);
    a.free(third);
    a.free(fourth);
    a.free(fifth);
  });
}

TEST(ClassBytesAllocator, ReplacedOneTimePageGoesWithItsLastRecord) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    void* old1 = a.allocate(40000, false);
    void* old2 = a.allocate(20000, false);
    Alloc::Chunk* oldChunk = Alloc::chunkOf(old1);
    EXPECT_EQ(oldChunk->holders.load(), 3);
    void* next = a.allocate(20000, false);  // does not fit: a new page
    EXPECT_NE(Alloc::chunkOf(next), oldChunk);
    EXPECT_EQ(oldChunk->holders.load(), 2);
    const long mapped = Alloc::mappedPages();
    a.free(old1);
    EXPECT_EQ(Alloc::mappedPages(), mapped);
    a.free(old2);
    EXPECT_EQ(Alloc::mappedPages(), mapped - 1);
    a.free(next);
  });
}

TEST(ClassBytesAllocator, OneTimeRecordsOutliveTheirThread) {
  void* kept = nullptr;
  long mappedWhileOwned = 0;
  onFreshThread([&] {
    kept = Alloc::instance().allocate(1000, false);
    void* cached = Alloc::instance().allocate(1000, true);
    (void)cached;  // cached pages end with the thread
    mappedWhileOwned = Alloc::mappedPages();
  });
  ASSERT_NE(kept, nullptr);
  // The owner's cached page is gone; its one-time page stays for `kept`.
  EXPECT_EQ(Alloc::mappedPages(), mappedWhileOwned - 1);
  EXPECT_EQ(Alloc::chunkOf(kept)->holders.load(), 1);
  std::thread other([&] { Alloc::instance().free(kept); });
  other.join();
  EXPECT_EQ(Alloc::mappedPages(), mappedWhileOwned - 2);
}

TEST(ClassBytesAllocator, PagesGivenBackAreKeptAsBoundedSparesAndReused) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    const long inUse = Alloc::mappedPages();
    // Each record fills most of a page, so each takes a page of its own.
    std::vector<void*> records;
    std::set<Alloc::Chunk*> pages;
    for (int i = 0; i < Alloc::MAX_SPARE_PAGES + 3; ++i) {
      records.push_back(a.allocate(40000, false));
      ASSERT_NE(records.back(), nullptr);
      pages.insert(Alloc::chunkOf(records.back()));
    }
    ASSERT_EQ(pages.size(), records.size());
    for (void* record : records) a.free(record);
    // Only the thread's current page is still in use; the spares never
    // exceed their bound, the others were unmapped.
    EXPECT_EQ(Alloc::mappedPages(), inUse + 1);
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    // Does not fit the current page: a spare becomes the new one, and the
    // page it replaces (no record left in it) becomes a spare.
    void* next = a.allocate(40000, false);
    EXPECT_EQ(pages.count(Alloc::chunkOf(next)), 1u);
    EXPECT_NE(Alloc::chunkOf(next), Alloc::chunkOf(records.back()));
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    EXPECT_EQ(Alloc::mappedPages(), inUse + 1);
    // A reused page is a fresh chunk: its first record spans what follows the header.
    EXPECT_EQ(Alloc::chunkOf(next)->holders.load(), 2);
    EXPECT_EQ(static_cast<unsigned char*>(next) - reinterpret_cast<unsigned char*>(Alloc::chunkOf(next)),
              Alloc::ONE_TIME_CHUNK_HEADER_SIZE + Alloc::RECORD_HEADER_SIZE);
    a.free(next);
  });
}

// The worker fills the spares ahead of the loading threads, only after pages
// were taken, and never beyond the spares' bound.
TEST(ClassBytesAllocator, SparesAreFilledAheadOnlyAfterPagesWereTakenAndWithinTheirBound) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    const long inUse = Alloc::mappedPages();
    // Takes every spare and one fresh page besides.
    std::vector<void*> records;
    for (int i = 0; i < Alloc::MAX_SPARE_PAGES + 1; ++i) {
      records.push_back(a.allocate(40000, false));
      ASSERT_NE(records.back(), nullptr);
    }
    ASSERT_EQ(Alloc::sparePages(), 0);
    EXPECT_GT(Alloc::pagesTaken(), 0);
    EXPECT_EQ(Alloc::fillSpares(), Alloc::MAX_SPARE_PAGES);
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    EXPECT_EQ(Alloc::pagesTaken(), 0);
    // Nothing taken since: nothing added.
    EXPECT_EQ(Alloc::fillSpares(), 0);
    // A filled spare serves the next page as a fresh chunk, and only it is
    // made up for.
    records.push_back(a.allocate(40000, false));
    ASSERT_NE(records.back(), nullptr);
    Alloc::Chunk* fromSpare = Alloc::chunkOf(records.back());
    EXPECT_EQ(fromSpare->kind, Alloc::OneTime);
    EXPECT_EQ(fromSpare->freeRecord->capacity,
              Alloc::PAGE_SIZE - Alloc::ONE_TIME_CHUNK_HEADER_SIZE - 2 * Alloc::RECORD_HEADER_SIZE - 40000);
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES - 1);
    EXPECT_EQ(Alloc::fillSpares(), 1);
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    // Pages given back while the spares are full are unmapped.
    for (void* record : records) a.free(record);
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    EXPECT_EQ(Alloc::mappedPages(), inUse + 1);
  });
}

// Once loading stops the spares are unmapped, after a run of idle calls and
// not before; pages given back later go the same way; loading again makes up
// only for the pages it took, so a class loaded now and then does not map the
// whole bound anew each time (to unmap it at the next idle release).
TEST(ClassBytesAllocator, SparesAreUnmappedOnceLoadingStaysIdle) {
  onFreshThread([] {
    Alloc& a = Alloc::instance();
    // More pages taken than the bound: the next call fills the spares to it.
    std::vector<void*> records;
    for (int i = 0; i < Alloc::MAX_SPARE_PAGES + 1; ++i) {
      records.push_back(a.allocate(40000, false));
      ASSERT_NE(records.back(), nullptr);
    }
    ASSERT_EQ(Alloc::sparePages(), 0);
    EXPECT_EQ(Alloc::fillSpares(), Alloc::MAX_SPARE_PAGES);
    ASSERT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    for (int i = 1; i < Alloc::IDLE_CALLS_BEFORE_RELEASE; ++i) {
      EXPECT_EQ(Alloc::fillSpares(), 0);
      ASSERT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES) << "released after " << i << " idle calls";
    }
    EXPECT_EQ(Alloc::fillSpares(), 0);
    EXPECT_EQ(Alloc::sparePages(), 0);
    // Pages given back while idle are spares (within the bound) until the
    // next idle call.
    for (void* record : records) a.free(record);
    Alloc::instance().releaseThread();
    EXPECT_EQ(Alloc::sparePages(), Alloc::MAX_SPARE_PAGES);
    Alloc::fillSpares();
    EXPECT_EQ(Alloc::sparePages(), 0);
    // Loading again: the next call makes up for the one page taken, not for
    // the whole bound, and the idle count starts over.
    void* record = a.allocate(40000, false);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Alloc::fillSpares(), 1);
    EXPECT_EQ(Alloc::fillSpares(), 0);
    EXPECT_EQ(Alloc::sparePages(), 1);
    a.free(record);
    Alloc::instance().releaseThread();
  });
}

TEST(ClassBytesAllocator, BuffersAreCountedAndFreedByTheLastHolder) {
  onFreshThread([] {
    const char text[] = "cafebabe";
    ClassBytesDataPtr first = ClassBytesDataPtr::create(text, 8, false);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.length(), 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.bytes()), 8), "cafebabe");
    Alloc::Chunk* chunk = Alloc::chunkOf(&*const_cast<signed char*>(first.bytes()) - 8);
    const int holders = chunk->holders.load();
    {
      ClassBytesDataPtr copy = first;
      EXPECT_EQ(first.refs(), 2);
    }
    EXPECT_EQ(first.refs(), 1);
    first.reset();
    EXPECT_EQ(chunk->holders.load(), holders - 1);
  });
}

TEST(ArenaAllocatorUtil, LargeBlocksComeFromTheAllocator) {
  onFreshThread([] {
    void* small = ArenaAllocatorUtil::arenaAlloc(2048);
    void* large = ArenaAllocatorUtil::arenaAlloc(2049);
    EXPECT_EQ(Alloc::chunkOf(large)->kind, Alloc::OneTime);
    ArenaAllocatorUtil::arenaDealloc(small, 2048);
    ArenaAllocatorUtil::arenaDealloc(large, 2049);
    std::unique_ptr<google::protobuf::Arena> arena(ArenaAllocatorUtil::allocArena());
    for (int i = 0; i < 2000; ++i) {
      auto* bp = google::protobuf::Arena::CreateMessage<LiveDebugging::PBreakpoint>(arena.get());
      bp->set_file_path(std::string(64, 'x'));
    }
    EXPECT_GT(arena->SpaceAllocated(), 100000u);
  });
}

}  // namespace
