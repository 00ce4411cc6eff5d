/*
 * Wraps Java arrays in native handles that own or borrow a JNI reference. The primitive handles
 * funnel every constructor through attach(), which reads the length and optionally pins a buffer,
 * and give both back in releaseAll(). ObjectArray does the same with readLength() and an owner
 * flag, without a buffer. IntArray owns nothing and reads through Unsafe at offsets that its
 * initialize() must have found first. JNI failures end as a null, false, empty or invalid result
 * with the exception cleared, so callers test results and not pending exceptions.
 */
#include "jvm/Array.h"

#include "jvm/Class.h"
#include "jvm/Unsafe.h"

#include <algorithm>
#include <cstring>

namespace Zor {

namespace {

// True when an exception was pending (it is cleared).
bool clearPending(JNIEnv* jni) {
  // Most JNI functions must not be called while an exception is pending, so the code here clears
  // it before going on.
  if (jni == nullptr || !jni->ExceptionCheck()) return false;
  jni->ExceptionClear();
  return true;
}

}  // namespace

template <class T>
int32_t Array<T>::_baseOffset = 0;

template <class T>
Array<T> Array<T>::invalid;

template <class T>
Array<T>::Array(Context* ctx, int length, bool pin) : Array() {
  ctx_ = ctx;
  if (jni() == nullptr) return;
  // A negative length would raise NegativeArraySizeException; the handle is
  // invalid then either way, so the JVM is not asked.
  if (length < 0) return;
  ref_ = _::ArrayCalls<T>::create(jni(), length);
  if (ref_ == nullptr) {
    clearPending(jni());
    return;
  }
  attach(pin);
}

template <class T>
Array<T>::Array(Context* ctx, const Shared<Array<T>>& shared, bool pin) : Array() {
  ctx_ = ctx;
  ref_ = static_cast<jarray>(shared.acquire(ctx));
  attach(pin);
}

// Takes over ref: the destructor deletes it as a local reference, so the caller must not delete it
// too.
template <class T>
Array<T>::Array(Context* ctx, jarray ref, bool pin) : Array() {
  ctx_ = ctx;
  ref_ = ref;
  attach(pin);
}

template <class T>
Array<T>::Array(Returnable<Object> r, bool pin) : Array() {
  ctx_ = r.context();
  ref_ = static_cast<jarray>(r.take());
  attach(pin);
}

template <class T>
Array<T>::Array(Returnable<Array<T>> r, bool pin) : Array() {
  ctx_ = r.context();
  ref_ = static_cast<jarray>(r.take());
  attach(pin);
}

template <class T>
Array<T>::Array(const OwnershipPasser<Object>& passer, bool pin) : Array() {
  ctx_ = passer.context();
  // releaseAll() later deletes ref_, so the handle stores what addRef returns and not the passer's
  // own reference.
  ref_ = static_cast<jarray>(ContextUtil::addRef(passer.context(), passer.reference()));
  attach(pin);
}

template <class T>
Array<T>::Array(const OwnershipPasser<Array<T>>& passer, bool pin) : Array() {
  ctx_ = passer.context();
  ref_ = static_cast<jarray>(ContextUtil::addRef(passer.context(), passer.reference()));
  attach(pin);
}

template <class T>
void Array<T>::attach(bool pin) {
  length_ = 0;
  elements_ = nullptr;
  if (ref_ == nullptr || jni() == nullptr) return;
  jsize length = jni()->GetArrayLength(ref_);
  if (clearPending(jni())) return;
  if (pin) {
    Element* pinned = _::ArrayCalls<T>::pin(jni(), ref_);
    if (clearPending(jni()) || pinned == nullptr) return;
    elements_ = pinned;
  }
  // Set last, so a failed pin leaves size() at 0. ref_ is kept in that case: the handle still
  // compares unequal to Null, and its destructor still deletes the reference.
  length_ = length;
}

template <class T>
void Array<T>::releaseAll(Context* ctx) {
  JNIEnv* env = ctx != nullptr ? ctx->jni() : nullptr;
  if (ref_ == nullptr || env == nullptr) return;
  // The buffer goes back before the reference is deleted, because the release call needs the
  // array. JNI_ABORT frees the buffer without copying it back.
  if (elements_ != nullptr) _::ArrayCalls<T>::release(env, ref_, elements_, JNI_ABORT);
  env->DeleteLocalRef(ref_);
  ref_ = nullptr;
  elements_ = nullptr;
  length_ = 0;
}

template <class T>
Array<T>& Array<T>::operator=(Returnable<Array<T>> r) {
  Context* via = r.context() != nullptr ? r.context() : ctx_;
  JNIEnv* env = via != nullptr ? via->jni() : nullptr;
  jarray taken = static_cast<jarray>(r.take());
  jsize length = 0;
  Element* pinned = nullptr;
  // The new array is always pinned, whatever the handle chose before.
  if (taken != nullptr && env != nullptr) {
    length = env->GetArrayLength(taken);
    if (clearPending(env)) {
      length = 0;
    } else {
      pinned = _::ArrayCalls<T>::pin(env, taken);
      if (clearPending(env) || pinned == nullptr) {
        pinned = nullptr;
        length = 0;
      }
    }
  }
  // The new array has been measured and pinned by now, so the old one can go. It is released
  // through the same context that served the new one.
  releaseAll(via);
  ref_ = taken;
  length_ = length;
  elements_ = pinned;
  return *this;
}

// Each reference is later deleted through the other handle's context. JNI local references belong
// to one thread, so both handles must be in use on the same thread.
template <class T>
void Array<T>::swap(Array<T>& other) {
  std::swap(ref_, other.ref_);
  std::swap(length_, other.length_);
  std::swap(elements_, other.elements_);
}

template <class T>
bool Array<T>::copyFrom(const Element* src, int n) {
  if (ref_ == nullptr || jni() == nullptr || n < 0) return false;
  if (n > length_) {
    // More than the array holds: refused before the JVM sees it.
    return false;
  }
  if (elements_ != nullptr) {
    std::memcpy(elements_, src, sizeof(Element) * static_cast<size_t>(n));
    // JNI_COMMIT copies back but keeps the buffer, so elements_ stays valid. The commit covers the
    // whole buffer: with length 8 and n = 3, earlier changes made through operator[] to elements 3
    // to 7 reach Java as well.
    _::ArrayCalls<T>::release(jni(), ref_, elements_, JNI_COMMIT);
  } else {
    _::ArrayCalls<T>::write(jni(), ref_, n, src);
  }
  return !clearPending(jni());
}

template <class T>
bool Array<T>::copyTo(Element* dst, int n) const {
  if (ref_ == nullptr || jni() == nullptr || n < 0) return false;
  // Reads the Java array and not the pinned buffer, so uncommitted changes need not show up. A
  // short read still succeeds: n = 10 on an array of 4 fills four elements and returns true, so
  // callers must consult size() as well.
  _::ArrayCalls<T>::read(jni(), ref_, std::min(n, static_cast<int>(length_)), dst);
  return !clearPending(jni());
}

template <class T>
Returnable<Array<T>> Array<T>::makeReturnable() {
  if (elements_ != nullptr && jni() != nullptr) _::ArrayCalls<T>::release(jni(), ref_, elements_, JNI_ABORT);
  elements_ = nullptr;
  jarray r = ref_;
  // With ref_ cleared the destructor has nothing to delete, and the handle compares equal to Null
  // from here on.
  ref_ = nullptr;
  length_ = 0;
  return Returnable<Array<T>>(ctx_, r);
}

template <class T>
bool Array<T>::initialize(Context* ctx) {
  Class cls(ctx, std::string(_::ArrayCalls<T>::descriptor), false);
  if (cls == Null) return false;
  _baseOffset = Unsafe::instance()->arrayBaseOffset(cls);
  return true;
}

// These match the extern template lines of the header. Another primitive kind needs an entry in
// both places and its own ArrayCalls specialization.
template class Array<Boolean>;
template class Array<Byte>;
template class Array<Char>;
template class Array<Short>;
template class Array<Int>;
template class Array<Long>;
template class Array<Float>;
template class Array<Double>;

// ------------------------------------------------------------ ObjectArray

int32_t ObjectArray::_baseOffset = 0;
int32_t ObjectArray::_indexScale = 0;

ObjectArray::ObjectArray(const Class& elementClass, int length)
    : flags_(kOwner), ctx_(elementClass.context()), ref_(nullptr), length_(0) {
  JNIEnv* env = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (env == nullptr || elementClass.reference() == nullptr || length < 0) return;
  ref_ = env->NewObjectArray(length, elementClass.reference(), nullptr);
  if (clearPending(env) || ref_ == nullptr) {
    ref_ = nullptr;
    return;
  }
  length_ = length;
}

ObjectArray::ObjectArray(Context* ctx, const Shared<ObjectArray>& shared)
    : flags_(kOwner), ctx_(ctx), ref_(static_cast<jobjectArray>(shared.acquire(ctx))), length_(0) {
  readLength();
}

// Borrows the reference: without kOwner the destructor leaves it alone, so the view must not be
// used after the object handle has released it.
ObjectArray::ObjectArray(Object& view)
    : flags_(0), ctx_(view.context()), ref_(static_cast<jobjectArray>(view.reference())), length_(0) {
  readLength();
}

ObjectArray::ObjectArray(Returnable<Object> r)
    : flags_(kOwner), ctx_(r.context()), ref_(static_cast<jobjectArray>(r.take())), length_(0) {
  readLength();
}

ObjectArray::ObjectArray(const OwnershipPasser<Object>& passer)
    : flags_(kOwner),
      ctx_(passer.context()),
      ref_(static_cast<jobjectArray>(ContextUtil::addRef(passer.context(), passer.reference()))),
      length_(0) {
  readLength();
}

ObjectArray::~ObjectArray() {
  if ((flags_ & kOwner) != 0 && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

void ObjectArray::readLength() {
  JNIEnv* env = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (env == nullptr || ref_ == nullptr) return;
  jsize n = env->GetArrayLength(ref_);
  if (clearPending(env)) {
    // The reference stays with its owner; the handle answers as invalid.
    if ((flags_ & kOwner) != 0) env->DeleteLocalRef(ref_);
    ref_ = nullptr;
    return;
  }
  length_ = n;
}

jobject ObjectArray::get(int i) const {
  JNIEnv* env = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (env == nullptr || ref_ == nullptr) return nullptr;
  // An index out of range raises an exception that is cleared below, so the caller cannot tell it
  // from an element that is null. Loops over large arrays should delete each element's local
  // reference, or they pile up until the native frame returns.
  jobject element = env->GetObjectArrayElement(ref_, i);
  if (clearPending(env)) return nullptr;
  return element;
}

void ObjectArray::set(int i, jobject value) {
  JNIEnv* env = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (env == nullptr || ref_ == nullptr) return;
  env->SetObjectArrayElement(ref_, i, value);
  clearPending(env);
}

Shared<ObjectArray> ObjectArray::makeSharable() const {
  return Shared<ObjectArray>::create(ctx_, ref_);
}

jobject ObjectArray::makeReturnable() {
  jobject r = ref_;
  ref_ = nullptr;
  length_ = 0;
  flags_ &= static_cast<uint8_t>(~kOwner);
  return r;
}

Class& ObjectArray::baseClass() const {
  return Class::invalid;
}

bool ObjectArray::initialize(Context* ctx) {
  Class cls(ctx, std::string("[Ljava/lang/Object;"), false);
  if (cls == Null) return false;
  _baseOffset = Unsafe::instance()->arrayBaseOffset(cls);
  _indexScale = Unsafe::instance()->arrayIndexScale(cls);
  // Element i lies at _baseOffset + i * _indexScale, so a failed query of either value (-1) makes
  // the whole initialization fail.
  return _baseOffset != -1 && _indexScale != -1;
}

// ------------------------------------------------------------- IntArray

int32_t IntArray::_base = 0;
int32_t IntArray::_scale = 4;
int32_t IntArray::_lengthOffset = -1;
PublishedFlag IntArray::_initialized{false};

// The length is read once, which is enough because a Java array never changes its length. The slot
// itself is used again on every element read, so it must stay valid and keep holding the same
// array.
IntArray::IntArray(Context* ctx, jintArray slot) : ctx_(ctx), slot_(slot), length_(0) {
  if (!_initialized || _lengthOffset < 0 || slot == nullptr || ctx == nullptr) return;
  const int32_t n = Unsafe::instance()->getInt(ctx, slot, _lengthOffset);
  // An Unsafe native not captured answers -1: read as empty.
  length_ = n > 0 ? n : 0;
}

int IntArray::operator[](int i) const {
  // The JVM does not check the offset it is given: an index past the end
  // would read whatever follows the array in the heap.
  if (i < 0 || i >= length_) return 0;
  // Widened before multiplying: index 600000000 at scale 4 is 2400000000 bytes, more than a 32-bit
  // int holds.
  return Unsafe::instance()->getInt(ctx_, slot_,
                                    static_cast<long long>(_base) + static_cast<long long>(_scale) * i);
}

bool IntArray::initialize(Context* ctx) {
  JNIEnv* env = ctx != nullptr ? ctx->jni() : nullptr;
  if (env == nullptr) return false;
  // A probe array of a length no other header word holds near element 0.
  const jsize probeLength = 723;
  jintArray probe = env->NewIntArray(probeLength);
  if (probe == nullptr) {
    clearPending(env);
    return false;
  }
  // Deletes the probe on every return below.
  ScopedRef probeRef(env, probe);
  Class cls(ctx, env->GetObjectClass(probe), true);
  if (cls == Null) return false;
  const int base = Unsafe::instance()->arrayBaseOffset(cls);
  const int scale = Unsafe::instance()->arrayIndexScale(cls);
  _base = base;
  // 0, or -1 for a failed query: ints are 4 bytes apart in every layout.
  _scale = scale > 0 ? scale : 4;
  // The length word lies just before element 0 with compressed class
  // pointers; without them (JDK 17, -XX:-UseCompressedClassPointers) the
  // elements start on the next 8-byte boundary, 8 bytes after it.
  _lengthOffset = -1;
  // A base of 16 tries offset 12, then 8; a base of 24 tries 20, then 16. The lower bound of 8
  // also rejects a failed base query: -1 gives -5 and -9, nothing is read, and _lengthOffset stays
  // -1.
  for (int offset : {base - 4, base - 8}) {
    if (offset >= 8 && Unsafe::instance()->getInt(ctx, probe, offset) == probeLength) {
      _lengthOffset = offset;
      break;
    }
  }
  // Set after the offsets, so that a reader who sees the flag also sees them. It is set even when
  // no length word was found, which is why the constructor tests _lengthOffset separately.
  _initialized = true;
  return true;
}

}  // namespace Zor
