#pragma once

#include <functional>
#include <memory>

#include "platform/CollectionStatObj.h"
#include "platform/ConcurrentMapImpl.h"

// The agent's thread-safe ordered map, shared by JVM threads and the agent's
// own threads. Operations forward to the implementation and update `stats`.
//
// begin() and end() hand out iterators that keep the map's lock shared until
// they are destroyed: writers wait for every live iterator, so keep them short
// and never write to the map while holding one.
template <class K, class V, class Compare = std::less<K>, class Pred = true_func<V>>
class ConcurrentMap {
 public:
  using Impl = ConcurrentMapImpl<K, V, Compare, Pred>;
  using Iterator = typename Impl::Iterator;
  using StdMap = typename Impl::StdMap;
  using KeySet = typename Impl::KeySet;

  explicit ConcurrentMap(int id) : impl(new ConcurrentStlMapImpl<K, V, Compare, Pred>()), stats(id) {}
  ~ConcurrentMap() { impl.reset(); }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  void assign(ConcurrentMap& other) {
    impl->assign(*other.impl);
    stats.setSize(impl->size());
  }
  void assign(const StdMap& other) {
    impl->assign(other);
    stats.setSize(impl->size());
  }

  bool insert(const K& key, const V& value) {
    bool inserted = impl->insert(key, value);
    stats.countInsert(inserted);
    return inserted;
  }
  bool insert(const K& key, const V& value, V& out) {
    bool inserted = impl->insert(key, value, out);
    stats.countInsert(inserted);
    return inserted;
  }
  bool put(const K& key, const V& value) {
    bool added = impl->put(key, value);
    stats.countPut(added);
    return added;
  }
  // As put, but a value the same by `same` as the one stored there is not
  // written again (no copy, no exclusive lock). True when value was written.
  // Counted as a put.
  bool putUnlessSame(const K& key, const V& value, bool (*same)(const V&, const V&)) {
    bool added = false;
    bool written = impl->putUnlessSame(key, value, same, added);
    stats.countPut(added);
    return written;
  }
  // The element count of the tree itself, not the `size` counter.
  int size() const { return impl->size(); }

  int erase(const K& key) {
    int removed = impl->erase(key);
    stats.countErase(removed);
    return removed;
  }
  int erase(const K& key, const V& value) {
    int removed = impl->erase(key, value);
    stats.adjustSize(-removed);
    return removed;
  }
  int erase(const KeySet& keys) {
    int removed = impl->erase(keys);
    stats.adjustSize(-removed);
    return removed;
  }
  int remove(const K& key, V& out) {
    int removed = impl->remove(key, out);
    stats.countErase(removed);
    return removed;
  }
  void clear() {
    impl->clear();
    stats.setSize(impl->size());
  }
  void swap(StdMap& other) {
    stats.countSwap(static_cast<int>(other.size()));
    impl->swap(other);
  }
  bool replace(const K& key, const V& value, V& old) {
    bool existed = impl->replace(key, value, old);
    stats.countReplace(existed);
    return existed;
  }
  bool reverseValueCas(const K& key, const V& a, const V& b, const V& c) {
    bool inserted = impl->reverseValueCas(key, a, b, c);
    if (inserted) stats.adjustSize(1);
    return inserted;
  }

  std::unique_ptr<Iterator> begin() { return impl->begin(); }
  std::unique_ptr<Iterator> end() { return impl->end(); }

  bool find(const K& key) const {
    stats.countFind();
    return impl->find(key);
  }
  bool find(const K& key, V& out) const {
    stats.countFind();
    return impl->find(key, out);
  }

  const CollectionStatObj& getStats() const { return stats; }

 private:
  std::unique_ptr<Impl> impl;
  mutable CollectionStatObj stats;
};
