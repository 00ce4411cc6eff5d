#pragma once

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "platform/ConcurrentStlTree.h"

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
  // As put, but a value the same by `same` as the one stored stays as it is.
  // True when value was written; added tells whether the key was new.
  virtual bool putUnlessSame(const K& key, const V& value, bool (*same)(const V&, const V&), bool& added) = 0;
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
using ConcurrentStlMapIteratorImpl =
    ConcurrentStlTreeIterator<ConcurrentMapIteratorImpl<K, V, Compare, Pred>, std::map<K, V, Compare>>;

// An ordered map under one reader-writer lock (see ConcurrentStlTree).
template <class K, class V, class Compare, class Pred>
class ConcurrentStlMapImpl final : public ConcurrentMapImpl<K, V, Compare, Pred> {
 public:
  using Base = ConcurrentMapImpl<K, V, Compare, Pred>;
  using typename Base::Iterator;
  using typename Base::KeySet;
  using typename Base::StdMap;

  ConcurrentStlMapImpl() = default;
  ~ConcurrentStlMapImpl() override = default;

  void assign(Base& other) override {
    if (&other != this) locked.assignFrom(other);
  }
  void assign(const StdMap& other) override { locked.assign(other); }

  bool insert(const K& key, const V& value) override {
    auto guard = locked.exclusive();
    return locked.tree.emplace(key, value).second;
  }

  bool insert(const K& key, const V& value, V& out) override {
    auto guard = locked.exclusive();
    auto result = locked.tree.emplace(key, value);
    out = result.first->second;
    return result.second;
  }

  bool put(const K& key, const V& value) override {
    auto guard = locked.exclusive();
    auto result = locked.tree.emplace(key, value);
    if (!result.second) result.first->second = value;
    return result.second;
  }

  bool putUnlessSame(const K& key, const V& value, bool (*same)(const V&, const V&), bool& added) override {
    added = false;
    {
      // Readers do not wait for each other: the common case, the same
      // value again, never takes the lock exclusively.
      auto guard = locked.shared();
      auto found = locked.tree.find(key);
      if (found != locked.tree.end() && same(found->second, value)) return false;
    }
    auto guard = locked.exclusive();
    auto result = locked.tree.emplace(key, value);
    added = result.second;
    if (added) return true;
    if (same(result.first->second, value)) return false;
    result.first->second = value;
    return true;
  }

  int size() const override { return locked.size(); }
  int erase(const K& key) override { return locked.erase(key); }

  int erase(const K& key, const V& value) override {
    auto guard = locked.exclusive();
    auto found = locked.tree.find(key);
    if (found == locked.tree.end() || !Pred()(found->second, value)) return 0;
    locked.tree.erase(found);
    return 1;
  }

  int erase(const KeySet& keys) override { return locked.eraseAll(keys); }

  int remove(const K& key, V& out) override {
    auto guard = locked.exclusive();
    auto found = locked.tree.find(key);
    if (found == locked.tree.end()) return 0;
    out = found->second;
    locked.tree.erase(found);
    return 1;
  }

  void clear() override { locked.clear(); }
  void swap(StdMap& other) override { locked.swap(other); }

  bool replace(const K& key, const V& value, V& old) override {
    auto guard = locked.exclusive();
    auto result = locked.tree.emplace(key, value);
    old = result.first->second;
    result.first->second = value;
    return !result.second;
  }

  bool reverseValueCas(const K& key, const V& a, const V& /*b*/, const V& /*c*/) override {
    auto guard = locked.exclusive();
    return locked.tree.emplace(key, a).second;
  }

  std::unique_ptr<Iterator> begin() override { return locked.template iterator<Iterator>(true); }
  std::unique_ptr<Iterator> end() override { return locked.template iterator<Iterator>(false); }

  bool find(const K& key) const override { return locked.contains(key); }

  bool find(const K& key, V& out) const override {
    auto guard = locked.shared();
    auto found = locked.tree.find(key);
    if (found == locked.tree.end()) return false;
    out = found->second;
    return true;
  }

 private:
  ConcurrentStlTree<StdMap> locked;
};
