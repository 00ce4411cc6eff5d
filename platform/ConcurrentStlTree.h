#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/SharedLockHold.h"

// A position in one of the ordered trees below, serving as the iterator of a
// concurrent map (Base = ConcurrentMapIteratorImpl) or set (Base =
// ConcurrentSetIteratorImpl). It keeps one shared acquisition of the tree's
// lock for its whole life.
template <class Base, class Tree>
class ConcurrentStlTreeIterator final : public Base {
 public:
  using Position = typename Tree::const_iterator;
  using Element = typename Tree::value_type;

  // Adopts one shared acquisition of `heldLock` taken by the caller (null: none).
  ConcurrentStlTreeIterator(Position position, std::shared_mutex* heldLock) noexcept
      : position(position), hold(heldLock) {}

  const Element& operator*() const override { return *position; }
  const Element* operator->() const override { return &*position; }
  Base& operator++() override {
    ++position;
    return *this;
  }
  bool equal(const Base* other) const override {
    auto* same = dynamic_cast<const ConcurrentStlTreeIterator*>(other);
    return same != nullptr && same->position == position;
  }

 private:
  Position position;
  SharedLockHold hold;
};

// An ordered tree (std::map or std::set) and the reader-writer lock that
// guards it: writers take it exclusively, readers shared, and iterators keep
// a shared acquisition until they are deleted.
//
// The lock is libstdc++'s std::shared_mutex, a glibc rwlock with its default
// reader preference: a thread that already holds an iterator can still take
// end() while a writer is queued. A writer-preferring lock would make that
// thread wait for the writer, which waits for the thread's iterator.
template <class Tree>
class ConcurrentStlTree {
 public:
  using Element = typename Tree::value_type;
  using Exclusive = std::unique_lock<std::shared_mutex>;
  using Shared = std::shared_lock<std::shared_mutex>;

  ConcurrentStlTree() : lock(new std::shared_mutex()) {}
  ConcurrentStlTree(const ConcurrentStlTree&) = delete;
  ConcurrentStlTree& operator=(const ConcurrentStlTree&) = delete;

  Exclusive exclusive() const { return Exclusive(*lock); }
  Shared shared() const { return Shared(*lock); }

  // A new iterator at the first element or at the end, holding the lock shared.
  template <class Base>
  std::unique_ptr<Base> iterator(bool first) const {
    std::shared_mutex* held = SharedLockHold::acquire(*lock);
    try {
      return std::make_unique<ConcurrentStlTreeIterator<Base, Tree>>(first ? tree.cbegin() : tree.cend(),
                                                                     held);
    } catch (...) {
      held->unlock_shared();
      throw;
    }
  }

  // The elements of another container, read through its own iterators.
  template <class OtherImpl>
  static std::vector<Element> copyOf(OtherImpl& other) {
    std::vector<Element> copy;
    auto it = other.begin();
    auto last = other.end();
    for (; !it->equal(last.get()); ++*it) copy.push_back(**it);
    return copy;
  }

  // Replaces the contents. The other container is copied before this lock is
  // taken: holding both locks would let a.assign(b) and b.assign(a) on two
  // threads stop each other.
  template <class OtherImpl>
  void assignFrom(OtherImpl& other) {
    std::vector<Element> copy = copyOf(other);
    Exclusive guard = exclusive();
    tree.clear();
    tree.insert(copy.begin(), copy.end());
  }

  void assign(const Tree& other) {
    Exclusive guard = exclusive();
    if (&other != &tree) tree = other;
  }

  int size() const {
    Shared guard = shared();
    return static_cast<int>(tree.size());
  }

  template <class Key>
  bool contains(const Key& key) const {
    Shared guard = shared();
    return tree.find(key) != tree.end();
  }

  template <class Key>
  int erase(const Key& key) {
    Exclusive guard = exclusive();
    return static_cast<int>(tree.erase(key));
  }

  template <class Keys>
  int eraseAll(const Keys& keys) {
    Exclusive guard = exclusive();
    int removed = 0;
    for (const auto& key : keys) removed += static_cast<int>(tree.erase(key));
    return removed;
  }

  void clear() {
    Exclusive guard = exclusive();
    tree.clear();
  }

  void swap(Tree& other) {
    Exclusive guard = exclusive();
    tree.swap(other);
  }

  // Guarded by the lock: touch only while holding exclusive() or shared().
  Tree tree;

 private:
  const std::unique_ptr<std::shared_mutex> lock;
};
