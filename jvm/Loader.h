#pragma once

// Class-loader handles, snapshots of the loaded classes and live threads,
// and exception-table entries.

#include "jvm/Class.h"
#include "jvm/Handles.h"
#include "jvm/Thread.h"
#include "jvm/VmObjArray.h"

#include <cstdint>

namespace Zor {

// The handle of one class loader; a null reference is the bootstrap loader.
class Loader {
 public:
  Loader(Context* ctx, jobject ref, bool own);
  Loader(const Loader& other);
  Loader(Returnable<Loader> r);
  Loader(const OwnershipPasser<Loader>& passer);
  Loader(Castable<Loader> view);
  Loader& operator=(const Loader&) = delete;
  ~Loader();

  // The loader object's class, fetched once; Class::invalid when it cannot
  // be had, and for the bootstrap loader (its null reference never reaches
  // the JVM).
  Class& type();
  // Same loader object (so the bootstrap loader equals Loader::invalid).
  bool operator==(const Loader& other) const;
  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  // The registered id function's answer; -1 before one is registered.
  int id();
  static void registerGetIdCallback(int (*func)(Loader&)) { _getIdFunc = func; }
  void swap(Loader& other);

  Context* context() const { return ctx_; }
  jobject reference() const { return ref_; }

  static Loader invalid;
  static int (*_getIdFunc)(Loader&);

 private:
  enum : uint8_t { kOwner = 1, kTypeTried = 2, kTypeValid = 4 };
  uint8_t flags_;
  Context* ctx_;
  jobject ref_;
  Class* type_;
};

namespace _ {

// A snapshot of JVMTI-allocated local references (classes, threads) that the
// owner type Owner iterates as element handles. All references are deleted
// together when the snapshot is destroyed, so element views must not outlive
// it. A failed JVMTI call gives an empty list.
template <class Ref, class Wrapper, class Owner>
class Snapshot {
 public:
  using List = VmObjArray<Ref, Wrapper, Owner>;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { delete list_; }
  List& list() { return *list_; }
  typename List::WrapperIterator begin() const { return list_->begin(); }
  typename List::WrapperIterator end() const { return list_->end(); }
  typename List::WrapperIterator rbegin() const { return list_->rbegin(); }
  typename List::WrapperIterator rend() const { return list_->rend(); }
  int size() const { return list_->size(); }

  static void purge(Owner* owner, Ref* refs, int count);

 protected:
  explicit Snapshot(Context* ctx) : ctx_(ctx), list_(nullptr) {}
  // Takes the JVMTI answer; an error leaves an empty, owned list.
  void take(Owner* self, jvmtiError err, Ref* refs, jint count);

  Context* ctx_;
  List* list_;
};

}  // namespace _

// Every class the JVM has loaded (GetLoadedClasses), iterated as class
// views that own nothing.
class LoadedClasses : public _::Snapshot<jclass, Class, LoadedClasses> {
 public:
  explicit LoadedClasses(Context* ctx);
  static void createAt(LoadedClasses* owner, void* place, int index, jclass* id);
};

// Every live thread (GetAllThreads), iterated as thread handles.
class CurrentThreads : public _::Snapshot<jthread, Thread, CurrentThreads> {
 public:
  explicit CurrentThreads(Context* ctx);
  static void createAt(CurrentThreads* owner, void* place, int index, jthread* id);
};

// One 8-byte entry of a method's exception table as HotSpot keeps it: four
// unsigned 16-bit values from the least significant end.
class ExceptionHandler {
 public:
  ExceptionHandler(Context* ctx, long long* entry) : ctx_(ctx), entry_(entry != nullptr ? *entry : 0) {}
  int tryStart() const { return part(0); }
  int tryEnd() const { return part(1); }
  int handlerStart() const { return part(2); }
  // Constant-pool index of the caught class; 0 catches everything.
  int catchException() const { return part(3); }
  bool swallowed(const unsigned char* code) const { return false; }

 private:
  int part(int i) const { return static_cast<int>((static_cast<uint64_t>(entry_) >> (16 * i)) & 0xFFFF); }
  Context* ctx_;
  long long entry_;
};

}  // namespace Zor
