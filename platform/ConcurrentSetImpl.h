#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "platform/SharedLockHold.h"

// A position in a concurrent set; like the map's iterators it keeps the set's
// lock shared while it lives.
template <class T, class Compare>
class ConcurrentSetIteratorImpl {
 public:
  virtual ~ConcurrentSetIteratorImpl() = default;
  virtual const T& operator*() const = 0;
  virtual const T* operator->() const = 0;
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
class ConcurrentStlSetIteratorImpl final : public ConcurrentSetIteratorImpl<T, Compare> {
 public:
  using Base = ConcurrentSetIteratorImpl<T, Compare>;
  using Position = typename std::set<T, Compare>::const_iterator;

  // Adopts one shared acquisition of `heldLock` taken by the caller (null: none).
  ConcurrentStlSetIteratorImpl(Position position, std::shared_mutex* heldLock) noexcept
      : position(position), hold(heldLock) {}

  const T& operator*() const override { return *position; }
  const T* operator->() const override { return &*position; }
  Base& operator++() override {
    ++position;
    return *this;
  }
  bool equal(const Base* other) const override {
    auto* same = dynamic_cast<const ConcurrentStlSetIteratorImpl*>(other);
    return same != nullptr && same->position == position;
  }

 private:
  Position position;
  SharedLockHold hold;
};

// An ordered set under one reader-writer lock; see ConcurrentStlMapImpl for
// why the lock's reader preference matters.
template <class T, class Compare>
class ConcurrentStlSetImpl final : public ConcurrentSetImpl<T, Compare> {
 public:
  using Base = ConcurrentSetImpl<T, Compare>;
  using typename Base::Iterator;
  using typename Base::StdSet;
  using StlIterator = ConcurrentStlSetIteratorImpl<T, Compare>;

  ConcurrentStlSetImpl() : lock(new std::shared_mutex()) {}
  ~ConcurrentStlSetImpl() override = default;
  ConcurrentStlSetImpl(const ConcurrentStlSetImpl&) = delete;
  ConcurrentStlSetImpl& operator=(const ConcurrentStlSetImpl&) = delete;

  void assign(Base& other) override {
    if (&other == this) return;
    // Copied before this set's lock is taken, so that two sets assigned to
    // each other on two threads cannot stop each other.
    std::vector<T> copy;
    {
      auto it = other.begin();
      auto last = other.end();
      for (; !it->equal(last.get()); ++*it) copy.push_back(**it);
    }
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.clear();
    for (auto& value : copy) tree.insert(std::move(value));
  }

  void assign(const StdSet& other) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    if (&other != &tree) tree = other;
  }

  int size() const override {
    std::shared_lock<std::shared_mutex> guard(*lock);
    return static_cast<int>(tree.size());
  }

  int erase(const T& value) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    return static_cast<int>(tree.erase(value));
  }

  int erase(const StdSet& values) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    int removed = 0;
    for (const T& value : values) removed += static_cast<int>(tree.erase(value));
    return removed;
  }

  bool insert(const T& value) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    return tree.insert(value).second;
  }

  void clear() override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.clear();
  }

  void swap(StdSet& other) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.swap(other);
  }

  std::unique_ptr<Iterator> begin() override { return iteratorAt(true); }
  std::unique_ptr<Iterator> end() override { return iteratorAt(false); }

  bool find(const T& value) const override {
    std::shared_lock<std::shared_mutex> guard(*lock);
    return tree.find(value) != tree.end();
  }

 private:
  std::unique_ptr<Iterator> iteratorAt(bool first) {
    std::shared_mutex* held = SharedLockHold::acquire(*lock);
    try {
      return std::make_unique<StlIterator>(first ? tree.cbegin() : tree.cend(), held);
    } catch (...) {
      held->unlock_shared();
      throw;
    }
  }

  StdSet tree;
  const std::unique_ptr<std::shared_mutex> lock;
};
