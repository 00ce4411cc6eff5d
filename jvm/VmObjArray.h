#pragma once

// An array that a JVMTI call allocated (field or method ids, loaded classes,
// live threads, ...), wrapped without copying and freed exactly once by its
// owner type. Iterators build the layer's handle of the current element in
// place, only when it is looked at, so a walk over thousands of classes has
// at most one element handle alive at a time.
//
// The owner type supplies two static hooks:
//   purge(Owner* owner, Id* ids, int count)  frees the array (and references in it);
//   createAt(Owner* owner, void* place, int index, Id* id)  constructs the wrapper
//   of one element in place; with a null owner it must build an invalid wrapper.

#include "jvm/Handles.h"

#include <new>

namespace Zor {

template <class Id, class Wrapper, class Owner>
class VmObjArray {
 public:
  VmObjArray() : ids_(nullptr), count_(0), owner_(nullptr), owns_(false) {}
  VmObjArray(Id* ids, int count, Owner* owner)
      : ids_(ids), count_(count < 0 ? 0 : count), owner_(owner), owns_(true) {}
  // A copy views the same array and frees nothing.
  VmObjArray(const VmObjArray& other)
      : ids_(other.ids_), count_(other.count_), owner_(other.owner_), owns_(false) {}
  VmObjArray& operator=(const VmObjArray&) = delete;
  ~VmObjArray() {
    if (owns_ && ids_ != nullptr) Owner::purge(owner_, ids_, count_);
  }

  class WrapperIterator {
   public:
    WrapperIterator(const VmObjArray* list, int index, int step)
        : list_(list), index_(index), built_(false), step_(step) {}
    // A copy starts unbuilt at the same position.
    WrapperIterator(const WrapperIterator& other)
        : list_(other.list_), index_(other.index_), built_(false), step_(other.step_) {}
    WrapperIterator& operator=(const WrapperIterator&) = delete;
    ~WrapperIterator() { destroy(); }

    Wrapper& operator*() { return *build(); }
    Wrapper* operator->() { return build(); }
    WrapperIterator& operator++() {
      destroy();
      index_ += step_;
      return *this;
    }
    WrapperIterator operator++(int) {
      WrapperIterator old(*this);
      ++*this;
      return old;
    }
    bool operator==(const WrapperIterator& other) const {
      return list_->ids_ == other.list_->ids_ && index_ == other.index_;
    }
    bool operator!=(const WrapperIterator& other) const { return !(*this == other); }
    int index() const { return index_; }

   private:
    Wrapper* build() {
      if (!built_) {
        Id* id = (list_->ids_ != nullptr && index_ >= 0 && index_ < list_->count_) ? list_->ids_ + index_
                                                                                   : nullptr;
        Owner::createAt(list_->owner_, storage_, index_, id);
        built_ = true;
      }
      return std::launder(reinterpret_cast<Wrapper*>(storage_));
    }
    void destroy() {
      if (built_) std::launder(reinterpret_cast<Wrapper*>(storage_))->~Wrapper();
      built_ = false;
    }

    const VmObjArray* list_;
    int index_;
    alignas(Wrapper) unsigned char storage_[sizeof(Wrapper)];
    bool built_;
    int8_t step_;
  };

  int size() const { return count_; }
  bool operator==(const _::BaseNull&) const { return ids_ == nullptr && owner_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return !(*this == Null); }
  WrapperIterator begin() const { return WrapperIterator(this, 0, 1); }
  WrapperIterator end() const { return WrapperIterator(this, count_, 1); }
  WrapperIterator rbegin() const { return WrapperIterator(this, count_ - 1, -1); }
  WrapperIterator rend() const { return WrapperIterator(this, -1, -1); }
  // The raw identifiers, for callers that pass them on to the JVM.
  Id* ids() const { return ids_; }
  Owner* owner() const { return owner_; }

  static VmObjArray invalid;

 private:
  Id* ids_;
  int count_;
  Owner* owner_;
  bool owns_;
};

template <class Id, class Wrapper, class Owner>
VmObjArray<Id, Wrapper, Owner> VmObjArray<Id, Wrapper, Owner>::invalid;

}  // namespace Zor
