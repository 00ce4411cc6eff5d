#include "instrumentation/ClassBytesAllocator.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/MemoryPage.h"
#include "platform/SystemImpl.h"

static_assert(sizeof(ClassBytesAllocator::Record) == ClassBytesAllocator::RECORD_HEADER_SIZE,
              "record header layout");
static_assert(sizeof(ClassBytesAllocator::Chunk) == ClassBytesAllocator::CACHED_CHUNK_HEADER_SIZE,
              "chunk header layout");
static_assert(offsetof(ClassBytesAllocator::Chunk, next) == ClassBytesAllocator::HUGE_CHUNK_HEADER_SIZE,
              "a huge chunk's header ends where the kind-specific word begins");

std::atomic<long> ClassBytesAllocator::mapped_{0};
std::atomic<long> ClassBytesAllocator::spare_{0};
std::atomic<long> ClassBytesAllocator::taken_{0};
std::atomic<int> ClassBytesAllocator::idleCalls_{0};

namespace {

// The calling thread's pages. Agent per-thread storage will hold them; until
// then a thread-local whose destructor runs at thread end releases them.
struct ThreadChunks {
  ClassBytesAllocator::Chunk* firstCached = nullptr;
  ClassBytesAllocator::Chunk* oneTime = nullptr;
  ~ThreadChunks() { ClassBytesAllocator::instance().freeTLS(firstCached, oneTime); }
};

thread_local ThreadChunks threadChunks;

ClassBytesAllocator::Record* recordAt(void* address) {
  return static_cast<ClassBytesAllocator::Record*>(address);
}

unsigned char* pageEnd(ClassBytesAllocator::Chunk* chunk) {
  return reinterpret_cast<unsigned char*>(chunk) + chunk->pageSize;
}

}  // namespace

ClassBytesAllocator& ClassBytesAllocator::instance() {
  static ClassBytesAllocator* allocator = new ClassBytesAllocator();
  return *allocator;
}

ClassBytesAllocator::Chunk* ClassBytesAllocator::threadCachedChunk() {
  return threadChunks.firstCached;
}

ClassBytesAllocator::Chunk* ClassBytesAllocator::threadOneTimeChunk() {
  return threadChunks.oneTime;
}

namespace {

// Standard-size pages given back, kept for the next chunk. Mapping and
// unmapping a page for every few classes loaded cost a TLB shootdown on every
// core the process ran on at each unmap; a JVM loading thousands of classes
// spent measurable time there. The stack holds at most MAX_SPARE_PAGES.
std::mutex spareLock;
void* spareStack[ClassBytesAllocator::MAX_SPARE_PAGES];

}  // namespace

void* ClassBytesAllocator::takePage(int pageSize) {
  if (pageSize == PAGE_SIZE) taken_.fetch_add(1, std::memory_order_relaxed);
  if (pageSize == PAGE_SIZE && spare_.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> guard(spareLock);
    const long count = spare_.load(std::memory_order_relaxed);
    if (count > 0) {
      spare_.store(count - 1, std::memory_order_relaxed);
      return spareStack[count - 1];
    }
  }
  // Chunks are filled front to back with class bytes, so every page of a
  // new one is written soon: backing them all at once costs less than a
  // page fault for each, which showed in the class-load hook's profile.
  return ZizoDude::MemoryPageImpl::allocate(pageSize, true);
}

void ClassBytesAllocator::givePage(void* page, int pageSize) {
  if (pageSize == PAGE_SIZE) {
    std::lock_guard<std::mutex> guard(spareLock);
    const long count = spare_.load(std::memory_order_relaxed);
    if (count < MAX_SPARE_PAGES) {
      spareStack[count] = page;
      spare_.store(count + 1, std::memory_order_relaxed);
      return;
    }
  }
  ZizoDude::MemoryPageImpl::free(page, pageSize);
}

int ClassBytesAllocator::fillSpares() {
  const long taken = taken_.exchange(0, std::memory_order_relaxed);
  if (taken == 0) {
    // Loading stopped: the spares (2 MiB of written pages) would stay
    // resident for the rest of the process. Waiting a while first keeps a
    // program that loads in bursts from mapping them again at every burst.
    const int idle = idleCalls_.load(std::memory_order_relaxed);
    if (idle < IDLE_CALLS_BEFORE_RELEASE) idleCalls_.store(idle + 1, std::memory_order_relaxed);
    if (idle + 1 < IDLE_CALLS_BEFORE_RELEASE) return 0;
    void* released[MAX_SPARE_PAGES];
    long count = 0;
    {
      std::lock_guard<std::mutex> guard(spareLock);
      count = spare_.load(std::memory_order_relaxed);
      std::copy(spareStack, spareStack + count, released);
      spare_.store(0, std::memory_order_relaxed);
    }
    for (long i = 0; i < count; ++i) ZizoDude::MemoryPageImpl::free(released[i], PAGE_SIZE);
    return 0;
  }
  idleCalls_.store(0, std::memory_order_relaxed);
  const size_t memoryPage = ZizoDude::SystemImpl::getPageSize();
  const size_t step = memoryPage > 0 ? memoryPage : 4096;
  // Only the pages taken since the last call are made up for: after the
  // spares were released, a class loaded now and then (a running program's
  // lambdas, proxies, a hit's late class) would otherwise map the whole bound
  // again each time, to unmap it once idle again: a mapping and an unmap,
  // with its TLB shootdown on every core, for each of MAX_SPARE_PAGES pages.
  // While loading goes on the spares only shrink by what was taken, so the
  // bound is still kept.
  int added = 0;
  while (added < taken && spare_.load(std::memory_order_relaxed) < MAX_SPARE_PAGES) {
    void* page = ZizoDude::MemoryPageImpl::allocate(PAGE_SIZE, true);
    if (page == nullptr) break;
    // Measured on a virtual machine: the first write to each memory page of
    // a fresh mapping costs tens of microseconds even after MAP_POPULATE
    // (the host backs the page only then). Writing here moves that cost to
    // this thread; the page's contents do not matter to the next chunk.
    auto* bytes = static_cast<volatile unsigned char*>(page);
    for (size_t offset = 0; offset < static_cast<size_t>(PAGE_SIZE); offset += step) bytes[offset] = 0;
    {
      std::lock_guard<std::mutex> guard(spareLock);
      const long count = spare_.load(std::memory_order_relaxed);
      if (count < MAX_SPARE_PAGES) {
        spareStack[count] = page;
        spare_.store(count + 1, std::memory_order_relaxed);
        page = nullptr;
        ++added;
      }
    }
    if (page != nullptr) {
      // Frees filled the stack meanwhile.
      ZizoDude::MemoryPageImpl::free(page, PAGE_SIZE);
      break;
    }
  }
  return added;
}

ClassBytesAllocator::Chunk* ClassBytesAllocator::mapChunk(Kind kind, int pageSize) {
  void* page = takePage(pageSize);
  if (page == nullptr) return nullptr;
  mapped_.fetch_add(1);
  auto* chunk = static_cast<Chunk*>(page);
  chunk->kind = kind;
  chunk->pageSize = pageSize;
  const int header = kind == Huge ? HUGE_CHUNK_HEADER_SIZE : CACHED_CHUNK_HEADER_SIZE;
  Record* record = recordAt(reinterpret_cast<unsigned char*>(chunk) + header);
  record->chunk = chunk;
  record->capacity = pageSize - header - RECORD_HEADER_SIZE;
  record->unused = 0;
  chunk->freeRecord = record;
  if (kind == Cached) {
    chunk->next = nullptr;
  } else if (kind == OneTime) {
    new (&chunk->holders) std::atomic<int32_t>(1);
  }
  return chunk;
}

void ClassBytesAllocator::unmapChunk(Chunk* chunk) {
  mapped_.fetch_sub(1);
  givePage(chunk, chunk->pageSize);
}

void* ClassBytesAllocator::carve(Chunk* chunk, int size) {
  Record* record = chunk->freeRecord;
  const int rest = record->capacity - size - RECORD_HEADER_SIZE;
  if (rest > 0) {
    Record* next = recordAt(record->payload() + size);
    next->chunk = chunk;
    next->capacity = rest;
    next->unused = 0;
    chunk->freeRecord = next;
    record->capacity = size;
  } else {
    // The few bytes left behind (at most a header's worth) stay with this
    // record; they return to the page with it.
    chunk->freeRecord = nullptr;
  }
  return record->payload();
}

void ClassBytesAllocator::dropHolder(Chunk* chunk) {
  if (chunk->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) unmapChunk(chunk);
}

void* ClassBytesAllocator::allocate(int size, bool cached) {
  if (size < 0) return nullptr;
  size = (size + 7) & ~7;
  if (size > MAX_RECORD_SIZE) {
    Chunk* chunk = mapChunk(Huge, size + HUGE_CHUNK_HEADER_SIZE + RECORD_HEADER_SIZE);
    if (chunk == nullptr) return nullptr;
    Record* record = chunk->freeRecord;
    chunk->freeRecord = nullptr;
    return record->payload();
  }
  ThreadChunks& tls = threadChunks;
  if (cached) {
    if (tls.firstCached == nullptr) tls.firstCached = mapChunk(Cached, PAGE_SIZE);
    Chunk* chunk = tls.firstCached;
    while (chunk != nullptr) {
      if (chunk->freeRecord != nullptr && chunk->freeRecord->capacity >= size) return carve(chunk, size);
      // Only the first chunk may get a second one: at most two per thread.
      if (chunk->next == nullptr && chunk == tls.firstCached) chunk->next = mapChunk(Cached, PAGE_SIZE);
      chunk = chunk->next;
    }
  }
  Chunk* oneTime = tls.oneTime;
  if (oneTime == nullptr || oneTime->freeRecord == nullptr || oneTime->freeRecord->capacity < size) {
    Chunk* fresh = mapChunk(OneTime, PAGE_SIZE);
    if (fresh == nullptr) return nullptr;
    tls.oneTime = fresh;
    if (oneTime != nullptr) dropHolder(oneTime);
    oneTime = fresh;
  }
  oneTime->holders.fetch_add(1, std::memory_order_relaxed);
  return carve(oneTime, size);
}

void ClassBytesAllocator::free(void* payload) {
  if (payload == nullptr) return;
  Record* record = recordOf(payload);
  Chunk* chunk = record->chunk;
  switch (chunk->kind) {
    case Cached: {
      unsigned char* end = record->payload() + record->capacity;
      if (chunk->freeRecord == nullptr) {
        // The last record carved: it ends at the page's end, or the rest
        // behind it was too small to become a record of its own.
        if (pageEnd(chunk) - end <= RECORD_HEADER_SIZE) {
          record->capacity = static_cast<int32_t>(pageEnd(chunk) - record->payload());
          chunk->freeRecord = record;
        }
      } else if (reinterpret_cast<unsigned char*>(chunk->freeRecord) == end) {
        record->capacity += RECORD_HEADER_SIZE + chunk->freeRecord->capacity;
        chunk->freeRecord = record;
      }
      break;
    }
    case OneTime:
      dropHolder(chunk);
      break;
    case Huge:
      unmapChunk(chunk);
      break;
    default:
      break;
  }
}

void ClassBytesAllocator::freeTLS(Chunk* firstCached, Chunk* oneTime) {
  while (firstCached != nullptr) {
    Chunk* next = firstCached->next;
    unmapChunk(firstCached);
    firstCached = next;
  }
  if (oneTime != nullptr) dropHolder(oneTime);
}

void ClassBytesAllocator::releaseThread() {
  ThreadChunks& tls = threadChunks;
  freeTLS(tls.firstCached, tls.oneTime);
  tls.firstCached = nullptr;
  tls.oneTime = nullptr;
}

ClassBytesDataPtr ClassBytesDataPtr::create(const void* data, int length, bool cached) {
  if (length < 0) return ClassBytesDataPtr();
  void* memory = ClassBytesAllocator::instance().allocate(length + 8, cached);
  if (memory == nullptr) return ClassBytesDataPtr();
  auto* buffer = static_cast<Data*>(memory);
  new (&buffer->refs) std::atomic<int32_t>(1);
  buffer->length = length;
  if (data != nullptr && length > 0) std::memcpy(buffer->bytes, data, static_cast<size_t>(length));
  return ClassBytesDataPtr(buffer);
}

void ClassBytesDataPtr::reset() {
  if (data_ != nullptr && data_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ClassBytesAllocator::instance().free(data_);
  }
  data_ = nullptr;
}
