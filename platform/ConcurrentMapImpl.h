#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/SharedLockHold.h"

// The value predicate of the concurrent map: erase(key, value) removes the key
// whatever value is stored under it.
template <class V>
struct true_func {
  bool operator()(const V& /*stored*/, const V& /*given*/) const { return true; }
};

// A position in a concurrent map. While it lives it keeps the map's lock
// shared, so a thread holding one must not write to the same map: collect the
// changes, delete the iterators, then apply them.
template <class K, class V, class Compare, class Pred>
class ConcurrentMapIteratorImpl {
 public:
  using value_type = std::pair<const K, V>;

  virtual ~ConcurrentMapIteratorImpl() = default;
  virtual const value_type& operator*() const = 0;
  virtual const value_type* operator->() const = 0;
  virtual ConcurrentMapIteratorImpl& operator++() = 0;
  // True when `other` is not null and stands at the same position.
  virtual bool equal(const ConcurrentMapIteratorImpl* other) const = 0;
};

template <class K, class V, class Compare, class Pred>
class ConcurrentMapImpl {
 public:
  using Iterator = ConcurrentMapIteratorImpl<K, V, Compare, Pred>;
  using StdMap = std::map<K, V, Compare>;
  using KeySet = std::set<K, Compare>;

  virtual ~ConcurrentMapImpl() = default;
  virtual void assign(ConcurrentMapImpl& other) = 0;
  virtual void assign(const StdMap& other) = 0;
  virtual bool insert(const K& key, const V& value) = 0;
  virtual bool insert(const K& key, const V& value, V& out) = 0;
  virtual bool put(const K& key, const V& value) = 0;
  virtual int size() const = 0;
  virtual int erase(const K& key) = 0;
  virtual int erase(const K& key, const V& value) = 0;
  virtual int erase(const KeySet& keys) = 0;
  virtual int remove(const K& key, V& out) = 0;
  virtual void clear() = 0;
  virtual void swap(StdMap& other) = 0;
  virtual bool replace(const K& key, const V& value, V& old) = 0;
  virtual bool reverseValueCas(const K& key, const V& a, const V& b, const V& c) = 0;
  virtual std::unique_ptr<Iterator> begin() = 0;
  virtual std::unique_ptr<Iterator> end() = 0;
  virtual bool find(const K& key) const = 0;
  virtual bool find(const K& key, V& out) const = 0;
};

template <class K, class V, class Compare, class Pred>
class ConcurrentStlMapIteratorImpl final : public ConcurrentMapIteratorImpl<K, V, Compare, Pred> {
 public:
  using Base = ConcurrentMapIteratorImpl<K, V, Compare, Pred>;
  using Position = typename std::map<K, V, Compare>::const_iterator;
  using typename Base::value_type;

  // Adopts one shared acquisition of `heldLock` taken by the caller (null: none).
  ConcurrentStlMapIteratorImpl(Position position, std::shared_mutex* heldLock) noexcept
      : position(position), hold(heldLock) {}

  const value_type& operator*() const override { return *position; }
  const value_type* operator->() const override { return &*position; }
  Base& operator++() override {
    ++position;
    return *this;
  }
  bool equal(const Base* other) const override {
    auto* same = dynamic_cast<const ConcurrentStlMapIteratorImpl*>(other);
    return same != nullptr && same->position == position;
  }

 private:
  Position position;
  SharedLockHold hold;
};

// An ordered map under one reader-writer lock: writers take it exclusively,
// size and find take it shared, and iterators keep a shared acquisition.
//
// The lock is libstdc++'s std::shared_mutex, a glibc rwlock with its default
// reader preference: a thread that already holds an iterator can take end()
// while a writer is queued. A writer-preferring lock would make that thread
// wait for the writer, which waits for the thread's iterator.
template <class K, class V, class Compare, class Pred>
class ConcurrentStlMapImpl final : public ConcurrentMapImpl<K, V, Compare, Pred> {
 public:
  using Base = ConcurrentMapImpl<K, V, Compare, Pred>;
  using typename Base::Iterator;
  using typename Base::KeySet;
  using typename Base::StdMap;
  using StlIterator = ConcurrentStlMapIteratorImpl<K, V, Compare, Pred>;

  ConcurrentStlMapImpl() : lock(new std::shared_mutex()) {}
  ~ConcurrentStlMapImpl() override = default;
  ConcurrentStlMapImpl(const ConcurrentStlMapImpl&) = delete;
  ConcurrentStlMapImpl& operator=(const ConcurrentStlMapImpl&) = delete;

  void assign(Base& other) override {
    if (&other == this) return;
    // Copied before this map's lock is taken: holding both locks would let
    // a.assign(b) and b.assign(a) on two threads stop each other.
    std::vector<std::pair<K, V>> copy;
    {
      auto it = other.begin();
      auto last = other.end();
      for (; !it->equal(last.get()); ++*it) copy.emplace_back((*it)->first, (*it)->second);
    }
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.clear();
    for (auto& entry : copy) tree.insert(std::move(entry));
  }

  void assign(const StdMap& other) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    if (&other != &tree) tree = other;
  }

  bool insert(const K& key, const V& value) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    return tree.emplace(key, value).second;
  }

  bool insert(const K& key, const V& value, V& out) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    auto result = tree.emplace(key, value);
    out = result.first->second;
    return result.second;
  }

  bool put(const K& key, const V& value) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    auto result = tree.emplace(key, value);
    if (!result.second) result.first->second = value;
    return result.second;
  }

  int size() const override {
    std::shared_lock<std::shared_mutex> guard(*lock);
    return static_cast<int>(tree.size());
  }

  int erase(const K& key) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    return static_cast<int>(tree.erase(key));
  }

  int erase(const K& key, const V& value) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    auto found = tree.find(key);
    if (found == tree.end() || !Pred()(found->second, value)) return 0;
    tree.erase(found);
    return 1;
  }

  int erase(const KeySet& keys) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    int removed = 0;
    for (const K& key : keys) removed += static_cast<int>(tree.erase(key));
    return removed;
  }

  int remove(const K& key, V& out) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    auto found = tree.find(key);
    if (found == tree.end()) return 0;
    out = found->second;
    tree.erase(found);
    return 1;
  }

  void clear() override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.clear();
  }

  void swap(StdMap& other) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    tree.swap(other);
  }

  bool replace(const K& key, const V& value, V& old) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    auto result = tree.emplace(key, value);
    old = result.first->second;
    result.first->second = value;
    return !result.second;
  }

  bool reverseValueCas(const K& key, const V& a, const V& /*b*/, const V& /*c*/) override {
    std::unique_lock<std::shared_mutex> guard(*lock);
    return tree.emplace(key, a).second;
  }

  std::unique_ptr<Iterator> begin() override { return iteratorAt(true); }
  std::unique_ptr<Iterator> end() override { return iteratorAt(false); }

  bool find(const K& key) const override {
    std::shared_lock<std::shared_mutex> guard(*lock);
    return tree.find(key) != tree.end();
  }

  bool find(const K& key, V& out) const override {
    std::shared_lock<std::shared_mutex> guard(*lock);
    auto found = tree.find(key);
    if (found == tree.end()) return false;
    out = found->second;
    return true;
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

  StdMap tree;
  const std::unique_ptr<std::shared_mutex> lock;
};
