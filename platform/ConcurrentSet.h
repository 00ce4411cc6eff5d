#pragma once

#include <functional>
#include <memory>

#include "platform/CollectionStatObj.h"
#include "platform/ConcurrentSetImpl.h"

// The agent's thread-safe ordered set; the set counterpart of ConcurrentMap,
// with the same rule for iterators: they keep the set's lock shared, so never
// write to the set while holding one.
template <class T, class Compare = std::less<T>>
class ConcurrentSet {
 public:
  using Impl = ConcurrentSetImpl<T, Compare>;
  using Iterator = typename Impl::Iterator;
  using StdSet = typename Impl::StdSet;

  explicit ConcurrentSet(int id) : impl(new ConcurrentStlSetImpl<T, Compare>()), stats(id) {}
  ~ConcurrentSet() { impl.reset(); }
  ConcurrentSet(const ConcurrentSet&) = delete;
  ConcurrentSet& operator=(const ConcurrentSet&) = delete;

  void assign(ConcurrentSet& other) {
    impl->assign(*other.impl);
    stats.setSize(impl->size());
  }
  void assign(const StdSet& other) {
    impl->assign(other);
    stats.setSize(impl->size());
  }
  // The element count of the tree itself, not the `size` counter.
  int size() const { return impl->size(); }

  int erase(const T& value) {
    int removed = impl->erase(value);
    stats.countErase(removed);
    return removed;
  }
  int erase(const StdSet& values) {
    int removed = impl->erase(values);
    stats.adjustSize(-removed);
    return removed;
  }
  bool insert(const T& value) {
    bool inserted = impl->insert(value);
    stats.countInsert(inserted);
    return inserted;
  }
  void clear() {
    impl->clear();
    stats.setSize(impl->size());
  }
  void swap(StdSet& other) {
    stats.countSwap(static_cast<int>(other.size()));
    impl->swap(other);
  }

  std::unique_ptr<Iterator> begin() { return impl->begin(); }
  std::unique_ptr<Iterator> end() { return impl->end(); }

  bool find(const T& value) const {
    stats.countFind();
    return impl->find(value);
  }

  const CollectionStatObj& getStats() const { return stats; }

 private:
  std::unique_ptr<Impl> impl;
  mutable CollectionStatObj stats;
};
