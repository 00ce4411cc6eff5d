#pragma once

#include <cstddef>

namespace ZizoDude {

// A run of whole memory pages: where it starts, how long it is, and whether
// it is left mapped when the object goes.
class MemoryPageShared {
 public:
  MemoryPageShared() : base_(nullptr), size_(0), keep_(false) {}
  virtual ~MemoryPageShared() = default;
  MemoryPageShared(const MemoryPageShared&) = delete;
  MemoryPageShared& operator=(const MemoryPageShared&) = delete;

  void* base() const { return base_; }
  size_t size() const { return size_; }
  void keepPageOnDelete() { keep_ = true; }

 protected:
  void* base_;
  size_t size_;
  bool keep_;
};

// Pages from mmap, or pages of existing memory wrapped to change their
// protection.
class MemoryPageImpl : public MemoryPageShared {
 public:
  // Unmaps the pages unless they are kept or there are none.
  ~MemoryPageImpl() override;

  // Anonymous private read-write memory for the class-bytes chunks; null on
  // failure. free gives it back. With prefault the kernel backs every page
  // at once, for memory that is about to be filled anyway: one call instead
  // of a page fault per page.
  static void* allocate(int size, bool prefault = false);
  static void free(void* address, int size);

  // Maps new pages near hint (a hint only) with the given protection;
  // size / page size + 1 pages, released on destruction.
  static bool allocateNewPage(MemoryPageImpl* page, const void* hint, int size, int protection);
  // Describes the pages that hold [address, address + size) without owning
  // them; false for a null address.
  static bool wrapExistingPage(MemoryPageImpl* page, const void* address, int size);

  bool changeProtection(int protection);
  // Keeps the pages in RAM (mlock) and lets them go again.
  bool lock();
  bool unlock();
};

class MemoryPage : public MemoryPageImpl {};

}  // namespace ZizoDude
