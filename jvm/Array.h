#pragma once

// Typed handles of Java arrays. Element data moves only through JNI: a
// pinned buffer (Get/Release<Kind>ArrayElements) or region copies. The
// buffer is treated as a copy of the array: writes through it reach Java only
// at the next copyFrom commit of the same handle; every release otherwise
// uses JNI_ABORT, so uncommitted changes are dropped.
//
// No handle reads the heap through the address inside a JNI reference: a
// thread in native code does not hold off a moving collector. Each kind keeps
// the offset of element 0 for the JVM's own Unsafe natives, which take the
// object and an offset.

#include "jvm/Handles.h"
#include "jvm/Published.h"

#include <cstdint>

namespace Zor {

class Class;

namespace _ {

// The JNI calls of one primitive array kind.
template <class T>
struct ArrayCalls;

#define ZOR_ARRAY_CALLS(Tag, Kind, Jarray, Descriptor)                          \
  template <>                                                                   \
  struct ArrayCalls<Tag> {                                                      \
    using Element = typename Tag::JavaType;                                     \
    static constexpr const char* descriptor = Descriptor;                       \
    static jarray create(JNIEnv* e, jsize n) { return e->New##Kind##Array(n); } \
    static Element* pin(JNIEnv* e, jarray a) {                                  \
      return e->Get##Kind##ArrayElements(static_cast<Jarray>(a), nullptr);      \
    }                                                                           \
    static void release(JNIEnv* e, jarray a, Element* p, jint mode) {           \
      e->Release##Kind##ArrayElements(static_cast<Jarray>(a), p, mode);         \
    }                                                                           \
    static void read(JNIEnv* e, jarray a, jsize n, Element* dst) {              \
      e->Get##Kind##ArrayRegion(static_cast<Jarray>(a), 0, n, dst);             \
    }                                                                           \
    static void write(JNIEnv* e, jarray a, jsize n, const Element* src) {       \
      e->Set##Kind##ArrayRegion(static_cast<Jarray>(a), 0, n, src);             \
    }                                                                           \
  };

ZOR_ARRAY_CALLS(Boolean, Boolean, jbooleanArray, "[Z")
ZOR_ARRAY_CALLS(Byte, Byte, jbyteArray, "[B")
ZOR_ARRAY_CALLS(Char, Char, jcharArray, "[C")
ZOR_ARRAY_CALLS(Short, Short, jshortArray, "[S")
ZOR_ARRAY_CALLS(Int, Int, jintArray, "[I")
ZOR_ARRAY_CALLS(Long, Long, jlongArray, "[J")
ZOR_ARRAY_CALLS(Float, Float, jfloatArray, "[F")
ZOR_ARRAY_CALLS(Double, Double, jdoubleArray, "[D")
#undef ZOR_ARRAY_CALLS

}  // namespace _

// An array of one of the eight primitive kinds. The handle always owns its
// reference. Element type: the JNI type of the kind (jboolean, jbyte, ...).
template <class T>
class Array {
 public:
  using Element = typename _::ArrayCalls<T>::Element;

  Array() : ctx_(nullptr), ref_(nullptr), length_(0), elements_(nullptr) {}
  // A new Java array; a failed creation (negative length, out of memory)
  // clears the exception and leaves the handle invalid.
  Array(Context* ctx, int length, bool pin);
  Array(Context* ctx, const Shared<Array<T>>& shared, bool pin);
  Array(Context* ctx, jarray ref, bool pin);
  Array(Returnable<Object> r, bool pin);
  Array(Returnable<Array<T>> r, bool pin);
  Array(const OwnershipPasser<Object>& passer, bool pin);
  Array(const OwnershipPasser<Array<T>>& passer, bool pin);
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { releaseAll(ctx_); }

  // Takes the returned array, pinned, and releases the old one.
  Array& operator=(Returnable<Array<T>> r);
  // Exchanges reference, length and buffer; the contexts stay.
  void swap(Array<T>& other);

  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Pinned handles only; no bounds check.
  Element& operator[](int i) { return elements_[i]; }
  Element* begin() { return elements_; }
  Element* end() { return elements_ + length_; }
  bool pinned() const { return elements_ != nullptr; }

  // Writes n elements from index 0; false (exception cleared) on failure.
  bool copyFrom(const Element* src, int n);
  // Reads min(size(), n) elements from index 0; false (cleared) on failure.
  bool copyTo(Element* dst, int n) const;

  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  operator Objectable() const { return Objectable(ctx_, ref_); }
  Shared<Array<T>> makeSharable() const { return Shared<Array<T>>::create(ctx_, ref_); }
  Returnable<Array<T>> makeReturnable();

  Context* context() const { return ctx_; }
  jarray reference() const { return ref_; }

  // Offset of element 0 inside an array object of this kind, for the
  // JVM's Unsafe natives; 0 until known.
  static int32_t _baseOffset;
  static bool initialize(Context* ctx);
  static Array invalid;

 private:
  // Reads the length and pins when asked; failures leave length 0, no buffer.
  void attach(bool pin);
  void releaseAll(Context* ctx);
  JNIEnv* jni() const { return ctx_ != nullptr ? ctx_->jni() : nullptr; }

  Context* ctx_;
  jarray ref_;
  int32_t length_;
  Element* elements_;
};

// An array of references. Owns its reference unless made as a view of an
// object handle.
class ObjectArray {
 public:
  ObjectArray(const Class& elementClass, int length);
  ObjectArray(Context* ctx, const Shared<ObjectArray>& shared);
  explicit ObjectArray(Object& view);
  ObjectArray(Returnable<Object> r);
  ObjectArray(const OwnershipPasser<Object>& passer);
  ObjectArray(const ObjectArray&) = delete;
  ObjectArray& operator=(const ObjectArray&) = delete;
  ~ObjectArray();

  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  operator Objectable() const { return Objectable(ctx_, ref_); }
  // A new local reference for the caller; null (cleared) out of range.
  jobject get(int i) const;
  // Out-of-range indexes and wrong element types are cleared silently.
  void set(int i, jobject value);
  // A new global reference; an empty owner (exception cleared) on failure.
  Shared<ObjectArray> makeSharable() const;
  // Gives up the reference; the caller wraps it in a returnable.
  jobject makeReturnable();
  Class& baseClass() const;

  Context* context() const { return ctx_; }
  jobjectArray reference() const { return ref_; }

  static int32_t _baseOffset;
  static int32_t _indexScale;
  static bool initialize(Context* ctx);

 private:
  void readLength();
  enum : uint8_t { kOwner = 1 };
  uint8_t flags_;
  Context* ctx_;
  jobjectArray ref_;
  int32_t length_;
};

class String;

// Arrays of references under a typed name: ObjectArray, also made from a
// returnable of their own type.
template <>
class Array<Object> : public ObjectArray {
 public:
  using ObjectArray::ObjectArray;
  Array(Returnable<Array<Object>> r) : ObjectArray(Returnable<Object>(r.context(), r.take())) {}
};

template <>
class Array<String> : public ObjectArray {
 public:
  using ObjectArray::ObjectArray;
  Array(Returnable<Array<String>> r) : ObjectArray(Returnable<Object>(r.context(), r.take())) {}
};

// A reader of one int[] given as a slot that holds the array object, the
// form of a JNI reference (a local or global reference, or a word of JVM
// metadata that holds the array). Length and elements are read through the
// JVM's own Unsafe natives at the offsets learnt once at start-up, never
// through the object's address: the natives resolve the slot themselves,
// with the collector's barriers, and a moving collector stays safe. Before
// initialize (or without the Unsafe natives) the array reads as empty.
class IntArray {
 public:
  IntArray(Context* ctx, jintArray slot);
  int length() const { return length_; }
  // Element i; 0 outside [0, length()).
  int operator[](int i) const;

  static bool initialize(Context* ctx);
  static bool initialized() { return _initialized; }
  // Offset of element 0 and element size of int[] objects.
  static int32_t _base;
  static int32_t _scale;
  // Offset of the length word inside int[] objects; -1 when not found.
  static int32_t _lengthOffset;
  static PublishedFlag _initialized;

 private:
  Context* ctx_;
  jintArray slot_;
  int32_t length_;
};

// Deletes one local reference at the end of a scope.
class ScopedRef {
 public:
  ScopedRef(JNIEnv* env, jobject ref) : env_(env), ref_(ref) {}
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;
  ~ScopedRef() {
    if (env_ != nullptr && ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }

 private:
  JNIEnv* env_;
  jobject ref_;
};

extern template class Array<Boolean>;
extern template class Array<Byte>;
extern template class Array<Char>;
extern template class Array<Short>;
extern template class Array<Int>;
extern template class Array<Long>;
extern template class Array<Float>;
extern template class Array<Double>;

}  // namespace Zor
