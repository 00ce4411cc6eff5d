/*
 * Wraps a JNI object reference together with its context and a flag that tells whether the wrapper
 * has to release it. Constructors borrow a reference, take one over or add a new one, and the
 * destructor releases just what is owned. The object's class is fetched on first use and cached
 * beside the reference. Identity and type questions go to the JVM through the context, so an
 * object without one gives fixed answers instead.
 */
#include "jvm/Class.h"
#include "jvm/Handles.h"

namespace Zor {

Object Object::invalid{Object::NoContext{}};

Object::Object(NoContext) : flags_(kOwner), ctx_(nullptr), ref_(nullptr), type_(nullptr) {}

Object::Object(Context* ctx, jobject ref, bool own)
    : flags_(own ? kOwner : 0), ctx_(ctx), ref_(ref), type_(nullptr) {}

Object::Object(Context* ctx) : flags_(0), ctx_(ctx), ref_(nullptr), type_(nullptr) {}

Object::Object(Context* ctx, const Shared<Object>& shared)
    : flags_(kOwner), ctx_(ctx), ref_(shared.acquire(ctx)), type_(nullptr) {}

// The copy adds its own reference even when the source merely borrows one, so either may be
// destroyed first. The cached class is not shared; the copy fetches it again when asked.
Object::Object(const Object& other)
    : flags_(kOwner), ctx_(other.ctx_), ref_(ContextUtil::addRef(other.ctx_, other.ref_)), type_(nullptr) {}

Object::Object(Returnable<Object> r) : flags_(kOwner), ctx_(r.context()), ref_(r.take()), type_(nullptr) {}

Object::Object(const OwnershipPasser<Object>& passer, const ExtraData&)
    : flags_(kOwner),
      ctx_(passer.context()),
      ref_(ContextUtil::addRef(passer.context(), passer.reference())),
      type_(nullptr) {}

Object::Object(Castable<Object> view)
    : flags_(0), ctx_(view.context()), ref_(view.reference()), type_(nullptr) {}

Object::Object(const Objectable& view)
    : flags_(0), ctx_(view.context()), ref_(view.reference()), type_(nullptr) {}

Object::Object(const InvalidObject& invalid)
    : flags_(kOwner), ctx_(invalid.context()), ref_(nullptr), type_(nullptr) {}

Object::~Object() {
  if (ctx_ == nullptr) return;
  delete type_;
  if ((flags_ & kOwner) != 0 && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

Object& Object::operator=(Returnable<Object> r) {
  jobject old = ref_;
  bool ownedOld = (flags_ & kOwner) != 0;
  if (ctx_ == nullptr) ctx_ = r.context();
  ref_ = r.take();
  flags_ |= kOwner;
  // The comparison with ref_ covers a Returnable that carries the handle already held: releasing
  // it would drop the reference just taken.
  if (ownedOld && old != nullptr && old != ref_) ContextUtil::release(ctx_, old);
  return *this;
}

void Object::assign(Returnable<Object> r) {
  jobject old = ref_;
  bool ownedOld = (flags_ & kOwner) != 0;
  Context* ctx = r.context() != nullptr ? r.context() : ctx_;
  ref_ = r.take();
  ctx_ = ctx;
  delete type_;
  type_ = nullptr;
  // Resetting all flags also clears kTypeFetched, so the next type() call asks for the new
  // object's class.
  flags_ = kOwner;
  if (ownedOld && old != nullptr) ContextUtil::release(ctx, old);
}

// Ownership moves to the result: the reference is nulled and the owner flag cleared, so the
// destructor has nothing left to release.
Returnable<Object> Object::makeReturnable() {
  jobject r = ref_;
  ref_ = nullptr;
  flags_ &= static_cast<uint8_t>(~kOwner);
  return Returnable<Object>(ctx_, r);
}

Shared<Object> Object::makeSharable() const {
  return Shared<Object>::create(ctx_, ref_);
}

// Two different handles can name one object, so IsSameObject decides rather than the pointers.
// Without a JNI environment, just two null references count as equal.
bool Object::operator==(const Object& other) const {
  if (ctx_ == nullptr || ctx_->jni() == nullptr) return ref_ == nullptr && other.ref_ == nullptr;
  return ctx_->jni()->IsSameObject(ref_, other.ref_) == JNI_TRUE;
}

bool Object::operator==(const Shared<Object>& other) const {
  if (ctx_ == nullptr || ctx_->jni() == nullptr) return false;
  return ctx_->jni()->IsSameObject(ref_, other.reference()) == JNI_TRUE;
}

// JNI treats null as an instance of any class, so a null reference gives true here when the
// context and the class are present.
bool Object::instanceOf(const Class& cls) const {
  if (ctx_ == nullptr || ctx_->jni() == nullptr || cls.reference() == nullptr) return false;
  return ctx_->jni()->IsInstanceOf(ref_, cls.reference()) == JNI_TRUE;
}

Class& Object::type() {
  // A null reference never reaches the JVM, and a failed fetch is not repeated.
  if (ref_ == nullptr || ctx_ == nullptr || ctx_->jni() == nullptr) return Class::invalid;
  if ((flags_ & kTypeFetched) == 0) {
    flags_ |= kTypeFetched;
    jclass cls = ctx_->jni()->GetObjectClass(ref_);
    if (cls != nullptr) {
      type_ = new Class(ctx_, cls, true);
      flags_ |= kTypeValid;
    } else {
      if (ctx_->jni()->ExceptionCheck()) ctx_->jni()->ExceptionClear();
      flags_ &= static_cast<uint8_t>(~kTypeValid);
    }
  }
  return ((flags_ & kTypeValid) != 0 && type_ != nullptr) ? *type_ : Class::invalid;
}

int64_t Object::uniqueKey() const {
  return calcUniqueKey(ctx_, ref_);
}

int64_t Object::calcUniqueKey(Context* ctx, jobject ref) {
  if (ref == nullptr || ctx == nullptr || ctx->jvmti() == nullptr) return 0;
  jint hash = 0;
  jvmtiError err = ctx->jvmti()->GetObjectHashCode(ref, &hash);
  ctx->setErrorCode(err);
  // 0 means no key, so a hash of 0 is treated like a failed call.
  if (err != JVMTI_ERROR_NONE || hash == 0) return 0;
  // The low half of the object pointer held in the JNI handle's slot. Only the
  // slot is read, never the object: the slot is the JVM's own stable memory,
  // while the object may move. HotSpot keeps a kind tag in the low two bits
  // of global and weak references, so those bits are dropped to reach the slot.
  auto slot = reinterpret_cast<const int32_t*>(reinterpret_cast<uintptr_t>(ref) & ~static_cast<uintptr_t>(3));
  uint64_t low = static_cast<uint64_t>(static_cast<int64_t>(*slot));
  uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>(hash)) << 32;
  // The hash fills the high half and the slot value the low half: hash 0x12 and slot 5 give
  // 0x0000001200000005. A negative slot value is sign-extended, which inverts the hash bits: slot
  // -1 gives 0xFFFFFFEDFFFFFFFF.
  return static_cast<int64_t>(high ^ low);
}

int Object::hashCode() const {
  if (ref_ == nullptr || ctx_ == nullptr || ctx_->jvmti() == nullptr) return 0;
  jint hash = 0;
  jvmtiError err = ctx_->jvmti()->GetObjectHashCode(ref_, &hash);
  ctx_->setErrorCode(err);
  return err == JVMTI_ERROR_NONE ? hash : 0;
}

}  // namespace Zor
