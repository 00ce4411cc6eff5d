#include "jvm/SimpleGrowablePointersArray.h"

#include "platform/PageDirectory.h"

namespace Zor {

using ZizoDude::PageDirectory;

SimpleGrowablePointersArray::SimpleGrowablePointersArray() : directory_(PageDirectory::mapPage()) {}

bool SimpleGrowablePointersArray::growLocked(int n) {
  int old = pages_.load(std::memory_order_relaxed);
  int added = PageDirectory::addPages(directory_, old, n);
  pages_.store(old + added, std::memory_order_release);
  capacity_.store((old + added) * PageDirectory::kSlotsPerPage, std::memory_order_release);
  return added == n;
}

bool SimpleGrowablePointersArray::addPages(int n) {
  if (n <= 0) return true;
  std::lock_guard<std::mutex> guard(mutex_);
  return growLocked(n);
}

bool SimpleGrowablePointersArray::createNewPage() {
  return addPages(1);
}

SimpleGrowablePointersArray::Value* SimpleGrowablePointersArray::getPage(int index) {
  if (index < 0) return nullptr;
  return reinterpret_cast<Value*>(PageDirectory::dataPage(directory_, index / PageDirectory::kSlotsPerPage));
}

SimpleGrowablePointersArray::Value* SimpleGrowablePointersArray::put(int index, Value value) {
  if (index < 0) return nullptr;
  int page = index / PageDirectory::kSlotsPerPage;
  if (page >= pages_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(mutex_);
    int old = pages_.load(std::memory_order_relaxed);
    if (page >= old) growLocked(page - old + 1);
  }
  Value* data = getPage(index);
  if (data == nullptr) return nullptr;
  // Exchange, so that two threads filling the same empty slot count it once
  // and the count stays the number of slots that hold a value.
  Value old = __atomic_exchange_n(&data[index % PageDirectory::kSlotsPerPage], value, __ATOMIC_ACQ_REL);
  if (old == nullptr && value != nullptr) count_.fetch_add(1, std::memory_order_acq_rel);
  if (old != nullptr && value == nullptr) count_.fetch_sub(1, std::memory_order_acq_rel);
  return data;
}

SimpleGrowablePointersArray::Value* SimpleGrowablePointersArray::get(int index) {
  if (index < 0 || index >= capacity()) return nullptr;
  Value* data = getPage(index);
  return data == nullptr ? nullptr : &data[index % PageDirectory::kSlotsPerPage];
}

void SimpleGrowablePointersArray::remove(int index) {
  Value* slot = get(index);
  if (slot == nullptr) return;
  // Removing an empty slot leaves the count alone: counting it would drive
  // the count below the slots in use.
  Value old = __atomic_exchange_n(slot, static_cast<Value>(nullptr), __ATOMIC_ACQ_REL);
  if (old != nullptr) count_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace Zor
