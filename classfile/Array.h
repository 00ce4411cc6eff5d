#pragma once

#include <vector>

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
  typedef typename std::vector<T*>::iterator Iterator;
  typedef typename std::vector<T*>::const_iterator ConstIterator;

  explicit Array(Context* c) : Contextable(c), adder(this) {}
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
      delete items[i];
      items[i] = &T::Invalid;
    }
  }

  bool isPlaceholder(unsigned i) const { return i < items.size() && items[i] == &T::Invalid; }

  // Drops the placeholder slots that invalidate left, keeping the order.
  void compact() {
    size_t out = 0;
    for (T* item : items) {
      if (item != &T::Invalid) {
        items[out++] = item;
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
    for (unsigned i = 0; i < count; ++i) {
      T* item = F::create(s, a.typedContext);
      if (item == nullptr || s.error) {
        delete item;
        s.error = true;
        return s;
      }
      s >> *item;
      if (s.error) {
        delete item;
        return s;
      }
      a.items.push_back(item);
    }
    return s;
  }

  ArrayAdder<T, F> adder;

 private:
  static void release(T* item) {
    if (item != &T::Invalid) {
      delete item;
    }
  }

  Context* typedContext = nullptr;
  std::vector<T*> items;
};

}  // namespace RUD
