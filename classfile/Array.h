#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "classfile/Arena.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/Context.h"

namespace RUD {

template <typename T>
struct DefaultFactory {
  static T* create(ClassBytesStream&, Context* context) { return new T(context); }
};

template <typename T, typename F>
class Array;

// Creates an element with the array's element context and appends it.
template <typename T, typename F>
class ArrayAdder {
 public:
  explicit ArrayAdder(Array<T, F>* a) : array(a) {}

  template <typename... Args>
  T* operator()(Args&&... args) {
    return array->push(new T(context, std::forward<Args>(args)...));
  }

  Context* context = nullptr;
  Array<T, F>* array;
};

// An owning list of model elements in file order. Out-of-range lookups give
// the element type's shared placeholder, which the list never deletes.
template <typename T, typename F = DefaultFactory<T>>
class Array : public Contextable {
 public:
  // The element pointers live in the class's memory when there is a class:
  // a heap block per attribute list was a quarter of the allocations of an
  // untouched class.
  typedef std::vector<T*, ArenaAllocator<T*>> Items;
  typedef typename Items::iterator Iterator;
  typedef typename Items::const_iterator ConstIterator;

  explicit Array(Context* c)
      : Contextable(c), adder(this), items(ArenaAllocator<T*>(c != nullptr ? &c->arena : nullptr)) {}
  ~Array() override { clear(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) { return *this; }

  void setTypedContext(Context* c) {
    typedContext = c;
    adder.context = c;
  }
  Context* getTypedContext() const { return typedContext; }

  u2 size() const { return static_cast<u2>(items.size()); }
  bool empty() const { return items.empty(); }
  size_t capacity() const { return items.capacity(); }

  T& operator[](unsigned i) const { return i < items.size() ? *items[i] : T::Invalid; }

  Iterator begin() { return items.begin(); }
  Iterator end() { return items.end(); }
  ConstIterator begin() const { return items.begin(); }
  ConstIterator end() const { return items.end(); }
  ConstIterator cbegin() const { return items.cbegin(); }
  ConstIterator cend() const { return items.cend(); }

  T* push(T* item) {
    items.push_back(item);
    return item;
  }

  Iterator erase(const Iterator& it) {
    release(*it);
    return items.erase(it);
  }

  void invalidate(unsigned i) {
    if (i < items.size() && items[i] != &T::Invalid) {
      release(items[i]);
      items[i] = &T::Invalid;
    }
  }

  bool isPlaceholder(unsigned i) const { return i < items.size() && items[i] == &T::Invalid; }

  // Drops the placeholder slots that invalidate left, keeping the order.
  void compact() {
    // Most lists have none: they are only read.
    size_t out = 0;
    while (out < items.size() && items[out] != &T::Invalid) {
      ++out;
    }
    if (out == items.size()) {
      return;
    }
    for (size_t i = out + 1; i < items.size(); ++i) {
      if (items[i] != &T::Invalid) {
        items[out++] = items[i];
      }
    }
    items.resize(out);
  }

  void clear() {
    for (T* item : items) {
      release(item);
    }
    items.clear();
  }

  void reserve(unsigned short n) {
    if (items.capacity() < n) {
      items.reserve(n);
    }
  }

  friend ClassBytesStream& operator>>(ClassBytesStream& s, Array& a) {
    u2 count = 0;
    s >> count;
    if (s.error) {
      return s;
    }
    a.reserve(count);
    if (BLOCKED) {
      a.makeBlock(count, s.remaining());
    }
    for (unsigned i = 0; i < count; ++i) {
      T* item = a.createRead(s);
      if (item == nullptr || s.error) {
        a.release(item);
        s.error = true;
        return s;
      }
      s >> *item;
      if (s.error) {
        a.release(item);
        return s;
      }
      a.items.push_back(item);
    }
    return s;
  }

  // For a reader that makes the elements itself: room for the count it
  // read, then each element made there (or on the heap once that is full),
  // and given back with discard when it cannot be pushed.
  void prepareRead(unsigned count, size_t bytesLeft) { makeBlock(count, bytesLeft); }
  template <typename... Args>
  T* makeRead(Args&&... args) {
    if (blockUsed < blockCapacity) {
      T* item = ::new (block + blockUsed * sizeof(T)) T(std::forward<Args>(args)...);
      ++blockUsed;
      return item;
    }
    return new T(std::forward<Args>(args)...);
  }
  void discard(T* item) { release(item); }

  ArrayAdder<T, F> adder;

 private:
  static constexpr bool BLOCKED = std::is_same<F, DefaultFactory<T>>::value;

  // The elements of a list read from a file share one block, made for the
  // count read: one allocation per list instead of one per element. Every
  // element takes at least two bytes of the file, which caps the block for
  // a count the file cannot back.
  void makeBlock(unsigned count, size_t bytesLeft) {
    if (block || count == 0) {
      return;
    }
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "block elements need no extra alignment");
    size_t n = std::min<size_t>(count, bytesLeft / 2);
    if (n == 0) {
      return;
    }
    // In the class's arena when there is a class: every member's attribute
    // list, every table of every code, is a block.
    if (context != nullptr) {
      block = static_cast<unsigned char*>(context->arena.allocate(n * sizeof(T), alignof(T)));
    } else {
      ownedBlock.reset(new unsigned char[n * sizeof(T)]);
      block = ownedBlock.get();
    }
    blockCapacity = n;
    blockUsed = 0;
  }

  T* createRead(ClassBytesStream& s) {
    if (BLOCKED && blockUsed < blockCapacity) {
      T* item = ::new (block + blockUsed * sizeof(T)) T(typedContext);
      ++blockUsed;
      return item;
    }
    return F::create(s, typedContext);
  }

  bool inBlock(const T* item) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(item);
    return block != nullptr && p >= block && p < block + blockCapacity * sizeof(T);
  }

  void release(T* item) {
    if (item == nullptr || item == &T::Invalid) {
      return;
    }
    if (inBlock(item)) {
      item->~T();
    } else {
      delete item;
    }
  }

  Context* typedContext = nullptr;
  unsigned char* block = nullptr;
  std::unique_ptr<unsigned char[]> ownedBlock;
  size_t blockCapacity = 0;
  size_t blockUsed = 0;
  Items items;
};

}  // namespace RUD
