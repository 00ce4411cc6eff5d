/*
 * Defines a thread-safe ordered set as an abstract interface and one implementation over std::set.
 * The implementation keeps its elements and their lock in a ConcurrentStlTree and mostly forwards
 * to it, while insert takes the lock itself and works on the tree directly. Iterators come back as
 * owned heap objects, and a writing call waits until they are destroyed.
 */
#pragma once

#include <memory>
#include <set>

#include "platform/ConcurrentStlTree.h"

// A position in a concurrent set; like the map's iterators it keeps the set's
// lock shared while it lives.
template <class T, class Compare>
class ConcurrentSetIteratorImpl {
 public:
  virtual ~ConcurrentSetIteratorImpl() = default;
  virtual const T& operator*() const = 0;
  virtual const T* operator->() const = 0;
  // Not to be called at the end position: compare with end() through equal first.
  virtual ConcurrentSetIteratorImpl& operator++() = 0;
  // True when `other` is not null and stands at the same position.
  virtual bool equal(const ConcurrentSetIteratorImpl* other) const = 0;
};

template <class T, class Compare>
class ConcurrentSetImpl {
 public:
  using Iterator = ConcurrentSetIteratorImpl<T, Compare>;
  using StdSet = std::set<T, Compare>;

  virtual ~ConcurrentSetImpl() = default;
  virtual void assign(ConcurrentSetImpl& other) = 0;
  virtual void assign(const StdSet& other) = 0;
  virtual int size() const = 0;
  virtual int erase(const T& value) = 0;
  virtual int erase(const StdSet& values) = 0;
  virtual bool insert(const T& value) = 0;
  virtual void clear() = 0;
  virtual void swap(StdSet& other) = 0;
  virtual std::unique_ptr<Iterator> begin() = 0;
  virtual std::unique_ptr<Iterator> end() = 0;
  virtual bool find(const T& value) const = 0;
};

template <class T, class Compare>
using ConcurrentStlSetIteratorImpl =
    ConcurrentStlTreeIterator<ConcurrentSetIteratorImpl<T, Compare>, std::set<T, Compare>>;

// An ordered set under one reader-writer lock (see ConcurrentStlTree).
template <class T, class Compare>
class ConcurrentStlSetImpl final : public ConcurrentSetImpl<T, Compare> {
 public:
  using Base = ConcurrentSetImpl<T, Compare>;
  using typename Base::Iterator;
  using typename Base::StdSet;

  ConcurrentStlSetImpl() = default;
  ~ConcurrentStlSetImpl() override = default;

  void assign(Base& other) override {
    // The other set is copied before this one is locked and refilled, so self-assignment could
    // drop an element inserted in between.
    if (&other != this) locked.assignFrom(other);
  }
  void assign(const StdSet& other) override { locked.assign(other); }
  int size() const override { return locked.size(); }
  int erase(const T& value) override { return locked.erase(value); }
  // One exclusive lock covers the whole batch, so readers never see it half done. Erasing {1, 2,
  // 3} from {2, 3, 4} returns 2.
  int erase(const StdSet& values) override { return locked.eraseAll(values); }

  bool insert(const T& value) override {
    // The guard must stay alive until the insertion is done. An equal element already stored is
    // kept, and the result is false.
    auto guard = locked.exclusive();
    return locked.tree.insert(value).second;
  }

  void clear() override { locked.clear(); }
  void swap(StdSet& other) override { locked.swap(other); }
  std::unique_ptr<Iterator> begin() override { return locked.template iterator<Iterator>(true); }
  std::unique_ptr<Iterator> end() override { return locked.template iterator<Iterator>(false); }
  bool find(const T& value) const override { return locked.contains(value); }

 private:
  ConcurrentStlTree<StdSet> locked;
};
