#pragma once

#include <string>
#include <type_traits>

#include "classfile/Array.h"
#include "classfile/Attribute.h"
#include "classfile/JavaTypes.h"

namespace RUD {

// The view of a table of a Code attribute whose entries name code positions
// by label: parsed on first use (all attributes of its name into one list),
// re-encoded as one attribute once used.
template <typename T, typename F = DefaultFactory<T>>
class LabeledTableAttribute : public SpecializedAttribute {
 public:
  LabeledTableAttribute(Attributes& owner, InternedName name, LabelsMapper* m)
      : SpecializedAttribute(owner, name), mapper(m), array(m ? m->context() : nullptr) {}
  // For a view made before its mapper (which it does not use until then),
  // with the mapper's context.
  LabeledTableAttribute(Attributes& owner, InternedName name, LabelsMapper* m, Context* c)
      : SpecializedAttribute(owner, name), mapper(m), array(c) {}
  ~LabeledTableAttribute() override = default;
  LabeledTableAttribute& operator=(const LabeledTableAttribute&) { return *this; }

  T& operator[](int i) const {
    load();
    return i < 0 ? T::Invalid : array[static_cast<unsigned>(i)];
  }
  u2 size() const {
    load();
    return array.size();
  }
  bool empty() const {
    load();
    return array.empty();
  }
  typename Array<T, F>::Iterator begin() {
    load();
    return array.begin();
  }
  typename Array<T, F>::Iterator end() {
    load();
    return array.end();
  }
  typename Array<T, F>::ConstIterator cbegin() const {
    load();
    return array.cbegin();
  }
  typename Array<T, F>::ConstIterator cend() const {
    load();
    return array.cend();
  }
  void clear() {
    load();
    broken = false;
    invalidate();
    array.clear();
  }
  // Empties the list but keeps the raw slots: entries pushed next are
  // written where the table stood among its owner's attributes.
  void clearEntries() {
    load();
    broken = false;
    array.clear();
  }
  Array<T, F>& preAddition() {
    load();
    if (!hasData()) {
      add();
    }
    return array;
  }
  void setTypedContext(LabelsMapper* m) { mapper = m; }

  void read(ClassBytesStream& s) const override {
    u2 count = 0;
    s >> count;
    if (!s.error && count <= s.remaining()) {
      array.reserve(static_cast<u2>(array.size() + count));
      if (std::is_same<F, DefaultFactory<T>>::value) {
        array.prepareRead(count, s.remaining());
      }
    }
    for (unsigned i = 0; i < count && !s.error; ++i) {
      T* e = readEntry(s);
      if (e == nullptr) {
        s.error = true;
      }
      if (s.error) {
        array.discard(e);
        broken = true;
        return;
      }
      array.push(e);
    }
  }
  void write(ClassBytesStream& s) const override {
    // What was left of a cut-short table would pass for a whole one.
    if (broken) {
      s.error = true;
      return;
    }
    s << array.size();
    for (auto it = array.cbegin(); it != array.cend() && !s.error; ++it) {
      if (!writable(**it)) {
        s.error = true;
        return;
      }
      s << **it;
    }
  }
  bool hasData() const override {
    if (!indices.empty()) {
      return true;
    }
    load();
    return !array.empty();
  }

 protected:
  virtual T* readEntry(ClassBytesStream& s) const {
    T* e = array.makeRead(mapper);
    s >> *e;
    return e;
  }
  virtual bool writable(const T& e) const { return &e != &T::Invalid; }

  LabelsMapper* mapper;
  mutable Array<T, F> array;
  mutable bool broken = false;
};

}  // namespace RUD
