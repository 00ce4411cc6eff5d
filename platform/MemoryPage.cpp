/*
 * Maps, wraps, protects and locks runs of memory pages. A MemoryPageImpl is filled by
 * allocateNewPage, which makes it the owner of its range, or by wrapExistingPage, which sets keep_
 * so that the range is never unmapped here; protection and locking then act on the whole range and
 * fail while there is none. The static allocate and free work apart from any object, so the caller
 * must remember the size.
 */
#include "platform/MemoryPage.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/SystemImpl.h"

namespace ZizoDude {

namespace {
// size / page size + 1 whole pages, so that a range ending inside a page is
// covered whole (a size that is a multiple of the page size gets one spare).
size_t pagesFor(size_t size, size_t pageSize) {
  // With 4096-byte pages, 100 gives 4096, 5000 gives 8192, and 0 still gives one page.
  return (size / pageSize + 1) * pageSize;
}
}  // namespace

MemoryPageImpl::~MemoryPageImpl() {
  if (!keep_ && base_ != nullptr) ::munmap(base_, size_);
}

void* MemoryPageImpl::allocate(int size, bool prefault) {
  if (size <= 0) return nullptr;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0);
  void* address = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, flags, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void MemoryPageImpl::free(void* address, int size) {
  if (address != nullptr && size > 0) ::munmap(address, static_cast<size_t>(size));
}

bool MemoryPageImpl::allocateNewPage(MemoryPageImpl* page, const void* hint, int size, int protection) {
  const size_t pageSize = SystemImpl::getPageSize();
  if (page == nullptr || size < 0 || pageSize == 0) return false;
  const size_t length = pagesFor(static_cast<size_t>(size), pageSize);
  void* address = ::mmap(const_cast<void*>(hint), length, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return false;
  // The old range goes only after the new mapping succeeded, so a failure leaves the object as it
  // was.
  if (!page->keep_ && page->base_ != nullptr) ::munmap(page->base_, page->size_);
  page->base_ = address;
  page->size_ = length;
  page->keep_ = false;
  return true;
}

bool MemoryPageImpl::wrapExistingPage(MemoryPageImpl* page, const void* address, int size) {
  const size_t pageSize = SystemImpl::getPageSize();
  if (page == nullptr || address == nullptr || size < 0 || pageSize == 0) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // Clears the offset within the page, which relies on the page size being a power of two: 0x12ff0
  // becomes 0x12000 with 4096-byte pages.
  const uintptr_t base = start & ~(static_cast<uintptr_t>(pageSize) - 1);
  if (!page->keep_ && page->base_ != nullptr) ::munmap(page->base_, page->size_);
  page->base_ = reinterpret_cast<void*>(base);
  // Measured from the page start, not the address: 0x20 bytes at 0x12ff0 reach 0x1010 past the
  // base, hence two pages.
  page->size_ = pagesFor(start + static_cast<size_t>(size) - base, pageSize);
  page->keep_ = true;
  return true;
}

bool MemoryPageImpl::changeProtection(int protection) {
  // Protection applies to whole pages, so other data sharing a wrapped page is affected too.
  return base_ != nullptr && ::mprotect(base_, size_, protection) == 0;
}

bool MemoryPageImpl::lock() {
  return base_ != nullptr && ::mlock(base_, size_) == 0;
}

bool MemoryPageImpl::unlock() {
  return base_ != nullptr && ::munlock(base_, size_) == 0;
}

}  // namespace ZizoDude
