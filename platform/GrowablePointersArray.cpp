#include "platform/GrowablePointersArray.h"

#include "platform/PageDirectory.h"

namespace ZizoDude {

namespace {

constexpr long long kLinkMask = 0x6000000000000000LL;
constexpr long long kLinkBits = 0x4000000000000000LL;

long long loadSlot(long long* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
void storeSlot(long long* slot, long long value) {
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

long long linkTo(int next) {
  return (static_cast<long long>(next) & ~kLinkMask) | kLinkBits;
}

}  // namespace

GrowablePointersArray::GrowablePointersArray()
    : freeHead_(packHead(-1, 0)), directory_(PageDirectory::mapPage()) {}

long long GrowablePointersArray::invalidateAddress(long long value) {
  return (value & ~kLinkMask) | kLinkBits;
}

bool GrowablePointersArray::validAddress(long long value) {
  return (value & kLinkMask) != kLinkBits;
}

unsigned long long GrowablePointersArray::packHead(int index, unsigned int tag) {
  return (static_cast<unsigned long long>(tag) << 32) | static_cast<unsigned int>(index);
}

int GrowablePointersArray::headIndex(unsigned long long head) {
  return static_cast<int>(static_cast<unsigned int>(head));
}

unsigned int GrowablePointersArray::headTag(unsigned long long head) {
  return static_cast<unsigned int>(head >> 32);
}

long long* GrowablePointersArray::getPage(int index) {
  if (index < 0) return nullptr;
  return PageDirectory::dataPage(directory_, index / PageDirectory::kSlotsPerPage);
}

long long* GrowablePointersArray::slotAt(int index) {
  long long* page = getPage(index);
  return page == nullptr ? nullptr : page + index % PageDirectory::kSlotsPerPage;
}

bool GrowablePointersArray::addPages(int n) {
  if (n <= 0) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  int old = pages_.load(std::memory_order_relaxed);
  int added = PageDirectory::addPages(directory_, old, n);
  pages_.store(old + added, std::memory_order_release);
  return added == n;
}

bool GrowablePointersArray::createNewPage() {
  return addPages(1);
}

long long* GrowablePointersArray::add(int* index) {
  size_.fetch_add(1, std::memory_order_acq_rel);
  unsigned long long head = freeHead_.load(std::memory_order_acquire);
  while (headIndex(head) >= 0) {
    int h = headIndex(head);
    long long* slot = slotAt(h);
    if (slot == nullptr) break;  // a free slot always has its page; never taken
    int next = static_cast<int>(static_cast<unsigned int>(loadSlot(slot)));
    if (freeHead_.compare_exchange_weak(head, packHead(next, headTag(head) + 1), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      storeSlot(slot, 0);
      if (index != nullptr) *index = h;
      return slot;
    }
  }
  int n = pointers_.fetch_add(1, std::memory_order_acq_rel);
  int page = n / PageDirectory::kSlotsPerPage;
  if (page >= pages_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Re-read under the mutex: a concurrent grower may have added the page
    // already, and growing from a stale count would lose its pages.
    int old = pages_.load(std::memory_order_relaxed);
    if (page >= old) {
      int added = PageDirectory::addPages(directory_, old, page - old + 1);
      pages_.store(old + added, std::memory_order_release);
    }
  }
  long long* slot = slotAt(n);
  if (slot == nullptr) {
    // No slot was handed out, so it is not counted: a size that kept failed
    // adds would drift above the slots in use for good.
    size_.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  storeSlot(slot, 0);
  if (index != nullptr) *index = n;
  return slot;
}

long long* GrowablePointersArray::get(int index) {
  if (index < 0 || index >= pointers_.load(std::memory_order_acquire)) return nullptr;
  long long* slot = slotAt(index);
  if (slot == nullptr || !validAddress(loadSlot(slot))) return nullptr;
  return slot;
}

bool GrowablePointersArray::validAddressAt(int index) {
  return get(index) != nullptr;
}

void GrowablePointersArray::remove(int index) {
  if (index < 0 || index >= pointers_.load(std::memory_order_acquire)) return;
  long long* slot = slotAt(index);
  if (slot == nullptr) return;
  unsigned long long head = freeHead_.load(std::memory_order_acquire);
  if (headIndex(head) == index) return;
  // Claim the slot by turning its value into a link first: a slot that is
  // already a link is on the free list (or being put there by another
  // thread), and pushing it twice would hand it out twice.
  long long value = loadSlot(slot);
  do {
    if (!validAddress(value)) return;
  } while (!__atomic_compare_exchange_n(slot, &value, linkTo(headIndex(head)), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE));
  for (;;) {
    storeSlot(slot, linkTo(headIndex(head)));
    if (freeHead_.compare_exchange_weak(head, packHead(index, headTag(head) + 1), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      break;
    }
  }
  size_.fetch_sub(1, std::memory_order_acq_rel);
}

int GrowablePointersArray::extend(int n) {
  while (size() < n) {
    int index = 0;
    if (add(&index) == nullptr) return 0;
  }
  return size();
}

}  // namespace ZizoDude
