/*
 * Wraps a JNI reference to a class loader, and takes snapshots of the JVM's loaded classes and
 * live threads. A wrapper either owns its reference and releases it on destruction, or borrows one
 * that must outlive it; its class is looked up on first request and kept. A snapshot makes one
 * JVMTI call in its constructor, passes the result to take(), wraps entries through createAt(),
 * and gives references and array back in purge().
 */
#include "jvm/Loader.h"

#include "jvm/Class.h"
#include "jvm/ExtraData.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Thread.h"

#include <new>

namespace Zor {

Loader Loader::invalid{nullptr, nullptr, false};
int (*Loader::_getIdFunc)(Loader&) = nullptr;
const ExtraData ExtraData::invalid{};

Loader::Loader(Context* ctx, jobject ref, bool own)
    : flags_(own && ref != nullptr ? kOwner : 0), ctx_(ctx), ref_(ref), type_(nullptr) {}

Loader::Loader(const Loader& other)
    : flags_(kOwner), ctx_(other.ctx_), ref_(ContextUtil::addRef(other.ctx_, other.ref_)), type_(nullptr) {}

Loader::Loader(Returnable<Loader> r) : flags_(kOwner), ctx_(r.context()), ref_(r.take()), type_(nullptr) {}

Loader::Loader(const OwnershipPasser<Loader>& passer)
    : flags_(kOwner),
      ctx_(passer.context()),
      ref_(ContextUtil::addRef(passer.context(), passer.reference())),
      type_(nullptr) {}

// Borrows the view's reference: without kOwner the destructor leaves it alone, so it must stay
// valid while this object is used.
Loader::Loader(Castable<Loader> view)
    : flags_(0), ctx_(view.context()), ref_(view.reference()), type_(nullptr) {}

Loader::~Loader() {
  if (ctx_ == nullptr) return;
  delete type_;
  if ((flags_ & kOwner) != 0 && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

Class& Loader::type() {
  if ((flags_ & kTypeTried) == 0) {
    // Set before the lookup, so a failed one is not repeated: later calls return Class::invalid at
    // once.
    flags_ |= kTypeTried;
    JNIEnv* jni = ctx_ != nullptr ? ctx_->jni() : nullptr;
    if (ref_ != nullptr && jni != nullptr) {
      jclass cls = jni->GetObjectClass(ref_);
      if (cls != nullptr) {
        type_ = new Class(ctx_, cls, true);
        flags_ |= kTypeValid;
      } else if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
      }
    }
  }
  return (flags_ & kTypeValid) != 0 ? *type_ : Class::invalid;
}

bool Loader::operator==(const Loader& other) const {
  // Null equals only null. Two different handles may name one object, hence IsSameObject below;
  // without a JNI environment, two non-null references compare unequal.
  if (ref_ == nullptr || other.ref_ == nullptr) return ref_ == other.ref_;
  JNIEnv* jni = ctx_ != nullptr ? ctx_->jni() : nullptr;
  return jni != nullptr && jni->IsSameObject(ref_, other.ref_) == JNI_TRUE;
}

int Loader::id() {
  return _getIdFunc != nullptr ? _getIdFunc(*this) : -1;
}

void Loader::swap(Loader& other) {
  std::swap(ref_, other.ref_);
  std::swap(type_, other.type_);
}

namespace _ {

template <class Ref, class Wrapper, class Owner>
void Snapshot<Ref, Wrapper, Owner>::take(Owner* self, jvmtiError err, Ref* refs, jint count) {
  // A failed call becomes an empty list. A null context also arrives as an error, so this return
  // must precede the use of ctx_ below.
  if (err != JVMTI_ERROR_NONE) {
    list_ = new List(nullptr, 0, self);
    return;
  }
  // The snapshot holds every reference at once; tell JNI so.
  if (ctx_->jni() != nullptr && ctx_->jni()->EnsureLocalCapacity(count) != JNI_OK)
    ctx_->jni()->ExceptionClear();
  list_ = new List(refs, count, self);
}

// Frees at two levels: for 3 classes, three DeleteLocalRef calls, then one Deallocate for the
// array that held them. The array must go last, as the loop reads it.
template <class Ref, class Wrapper, class Owner>
void Snapshot<Ref, Wrapper, Owner>::purge(Owner* owner, Ref* refs, int count) {
  Context* ctx = owner != nullptr ? owner->ctx_ : nullptr;
  if (ctx == nullptr) return;
  if (ctx->jni() != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (refs[i] != nullptr) ctx->jni()->DeleteLocalRef(refs[i]);
    }
  }
  JvmtiMemory<Ref>(ctx->jvmti(), refs).reset();
}

template class Snapshot<jclass, Class, LoadedClasses>;
template class Snapshot<jthread, Thread, CurrentThreads>;

}  // namespace _

LoadedClasses::LoadedClasses(Context* ctx) : Snapshot(ctx) {
  jint count = 0;
  jclass* classes = nullptr;
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  jvmtiError err =
      jvmti != nullptr ? jvmti->GetLoadedClasses(&count, &classes) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  take(this, err, classes, count);
}

void LoadedClasses::createAt(LoadedClasses* owner, void* place, int, jclass* id) {
  // Not an owner: purge() deletes the reference, and an owning wrapper would release it a second
  // time.
  new (place) Class(owner != nullptr ? owner->ctx_ : nullptr, id != nullptr ? *id : nullptr, false);
}

CurrentThreads::CurrentThreads(Context* ctx) : Snapshot(ctx) {
  jint count = 0;
  jthread* threads = nullptr;
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  jvmtiError err =
      jvmti != nullptr ? jvmti->GetAllThreads(&count, &threads) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  take(this, err, threads, count);
}

void CurrentThreads::createAt(CurrentThreads* owner, void* place, int, jthread* id) {
  new (place) Thread(owner != nullptr ? owner->ctx_ : nullptr, id != nullptr ? *id : nullptr, false);
}

}  // namespace Zor
