#pragma once

// Process-wide allocator of class-bytes buffers and large protobuf arena
// blocks: records carved from 64 KiB pages of the calling thread, and a page
// of its own for a record too large for one.
//
// Page kinds (each page starts with its chunk header, records follow):
//  - cached (1): short-lived buffers the same thread gives back soon; only
//    the last record carved can be reused; at most two pages per thread,
//    unmapped with the thread.
//  - one-time (2): records never reused; the page counts its holders (1 for
//    being its thread's current page, 1 per record out) and is unmapped by
//    whichever thread drops the count to 0.
//  - huge (3): exactly one record, unmapped by its free.
// A record is a 16-byte header (chunk pointer, capacity) and its payload.
// Carving takes no lock: only the owning thread carves from its pages.
// Pages of the standard size that are given back stay mapped as spares, up to
// MAX_SPARE_PAGES process-wide, for the next chunk of any thread; the rest
// are unmapped. A thread that does not load classes (the agent's worker) may
// fill the spares ahead of need with pages it has already written to, so the
// loading thread does not pay for their first touch.

#include <atomic>
#include <cstdint>

class ClassBytesAllocator {
 public:
  static constexpr int PAGE_SIZE = 65536;
  static constexpr int RECORD_HEADER_SIZE = 16;
  static constexpr int CHUNK_HEADER_SIZE = 16;
  static constexpr int HUGE_CHUNK_HEADER_SIZE = 16;
  static constexpr int CACHED_CHUNK_HEADER_SIZE = 24;
  static constexpr int ONE_TIME_CHUNK_HEADER_SIZE = 24;
  static constexpr int MAX_RECORD_SIZE = PAGE_SIZE - CACHED_CHUNK_HEADER_SIZE - RECORD_HEADER_SIZE;
  // 2 MiB of spare pages at most.
  static constexpr int MAX_SPARE_PAGES = 32;
  // fillSpares() calls in a row without a page taken after which the spares
  // are unmapped (about a second of the worker's iterations).
  static constexpr int IDLE_CALLS_BEFORE_RELEASE = 20;

  enum Kind : uint8_t { Cached = 1, OneTime = 2, Huge = 3 };

  struct Chunk;
  struct Record {
    Chunk* chunk;
    int32_t capacity;
    int32_t unused;
    unsigned char* payload() { return reinterpret_cast<unsigned char*>(this) + RECORD_HEADER_SIZE; }
  };
  struct Chunk {
    uint8_t kind;
    int32_t pageSize;
    Record* freeRecord;
    union {
      Chunk* next;                   // cached
      std::atomic<int32_t> holders;  // one-time
    };
  };

  static ClassBytesAllocator& instance();

  // A payload of at least size bytes (rounded up to 8), or null when no page
  // could be mapped.
  void* allocate(int size, bool cached);
  void free(void* payload);
  // Releases one thread's pages: every cached chunk, and the thread's hold
  // on its one-time chunk.
  void freeTLS(Chunk* firstCached, Chunk* oneTime);
  // Releases the calling thread's pages now (its storage ends).
  void releaseThread();

  // What a payload lies in (for diagnostics and tests).
  static Record* recordOf(void* payload) {
    return reinterpret_cast<Record*>(static_cast<unsigned char*>(payload) - RECORD_HEADER_SIZE);
  }
  static Chunk* chunkOf(void* payload) { return recordOf(payload)->chunk; }
  // The calling thread's chunks (null when it has none).
  static Chunk* threadCachedChunk();
  static Chunk* threadOneTimeChunk();
  // Pages in use by chunks, process-wide (spares not counted).
  static long mappedPages() { return mapped_.load(); }
  // Standard-size pages given back and kept mapped for reuse.
  static long sparePages() { return spare_.load(); }
  // Standard-size pages handed to chunks since the last fillSpares().
  static long pagesTaken() { return taken_.load(); }

  // When chunks took standard-size pages since the last call, maps as many
  // new pages (never beyond MAX_SPARE_PAGES spares) and writes to each of
  // their memory pages. After IDLE_CALLS_BEFORE_RELEASE calls in a row with no
  // page taken it unmaps every spare instead: a JVM that stopped loading
  // classes keeps none. Returns the pages added. One caller (the worker).
  static int fillSpares();

 private:
  ClassBytesAllocator() = default;
  static Chunk* mapChunk(Kind kind, int pageSize);
  // A page from the spares when one of that size is kept, else a new mapping.
  static void* takePage(int pageSize);
  // Keeps a standard-size page as a spare while there is room; unmaps it otherwise.
  static void givePage(void* page, int pageSize);
  static void unmapChunk(Chunk* chunk);
  static void* carve(Chunk* chunk, int size);
  static void dropHolder(Chunk* chunk);

  static std::atomic<long> mapped_;
  static std::atomic<long> spare_;
  static std::atomic<long> taken_;
  static std::atomic<int> idleCalls_;
};

// A counted class-bytes buffer: int32 reference count, int32 length, then
// the bytes, in one allocation from ClassBytesAllocator. Copies count the
// reference atomically; the last holder gives the buffer back.
class ClassBytesDataPtr {
 public:
  struct Data {
    std::atomic<int32_t> refs;
    int32_t length;
    signed char bytes[1];
  };

  ClassBytesDataPtr() = default;
  // A new buffer of length bytes (count 1, this holder's), copied from data
  // when given; empty when the allocator has no memory.
  static ClassBytesDataPtr create(const void* data, int length, bool cached);

  ClassBytesDataPtr(const ClassBytesDataPtr& other) : data_(other.data_) {
    if (data_ != nullptr) data_->refs.fetch_add(1);
  }
  ClassBytesDataPtr(ClassBytesDataPtr&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  ClassBytesDataPtr& operator=(ClassBytesDataPtr other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~ClassBytesDataPtr() { reset(); }

  void reset();
  bool empty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  int length() const { return data_ != nullptr ? data_->length : 0; }
  const signed char* bytes() const { return data_ != nullptr ? data_->bytes : nullptr; }
  signed char* bytes() { return data_ != nullptr ? data_->bytes : nullptr; }
  int32_t refs() const { return data_ != nullptr ? data_->refs.load() : 0; }
  bool operator==(const ClassBytesDataPtr& other) const { return data_ == other.data_; }

 private:
  explicit ClassBytesDataPtr(Data* data) : data_(data) {}
  Data* data_ = nullptr;
};
