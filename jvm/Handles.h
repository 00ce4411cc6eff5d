#pragma once

// Reference handles: who deletes which JNI reference, and when.
//  - a local reference has exactly one owner (an owning Object, a Returnable
//    or an OwnershipPasser), which deletes it with DeleteLocalRef;
//  - views (Castable, Objectable, Classable, handles built with own = false)
//    delete nothing;
//  - only Shared holds an object beyond one native call or across threads.
// The layer never pushes JNI local frames: each reference is deleted by its
// owner, so long loops over many objects do not pile up references.

#include "jvm/Context.h"

#include <cstdint>

namespace Zor {

class Class;
class ExtraData;

namespace _ {
struct BaseNull {};
}  // namespace _

// Each source file has its own marker; a handle equals it when it holds no object.
static const _::BaseNull Null{};

namespace _ {

// The one body of Returnable and OwnershipPasser: an owned local reference
// that is deleted unless a receiver took it.
class OwnedLocal {
 public:
  OwnedLocal(Context* ctx, jobject ref) : ctx_(ctx), ref_(ref) {}
  OwnedLocal(OwnedLocal&& other) noexcept : ctx_(other.ctx_), ref_(other.take()) {}
  OwnedLocal(const OwnedLocal&) = delete;
  OwnedLocal& operator=(const OwnedLocal&) = delete;
  ~OwnedLocal() {
    if (ref_ != nullptr) ContextUtil::release(ctx_, ref_);
  }

  Context* context() const { return ctx_; }
  jobject reference() const { return ref_; }
  // Hands the reference to a receiver, which now owns it.
  jobject take() {
    jobject r = ref_;
    ref_ = nullptr;
    return r;
  }
  bool operator==(const BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const BaseNull&) const { return ref_ != nullptr; }

 private:
  Context* ctx_;
  jobject ref_;
};

// The one body of the views: a context and a reference nobody here deletes.
template <class Ref>
class View {
 public:
  View(Context* ctx, Ref ref) : ctx_(ctx), ref_(ref) {}
  Context* context() const { return ctx_; }
  Ref reference() const { return ref_; }

 private:
  Context* ctx_;
  Ref ref_;
};

}  // namespace _

// Moves an owned local reference out of a function to its caller. One that
// nobody takes deletes its reference at the end of the full expression.
template <class T>
class Returnable : public _::OwnedLocal {
 public:
  Returnable() : OwnedLocal(nullptr, nullptr) {}
  Returnable(Context* ctx, jobject ref) : OwnedLocal(ctx, ref) {}
};

// Hands a reference obtained from a raw JNI call to a handle's constructor,
// which makes its own reference; the passer deletes the one it holds.
template <class T>
class OwnershipPasser : public _::OwnedLocal {
 public:
  OwnershipPasser(Context* ctx, jobject ref) : OwnedLocal(ctx, ref) {}
};

// Non-owning views: re-type a reference or pass a receiver.
template <class T>
class Castable : public _::View<jobject> {
 public:
  Castable(Context* ctx, jobject ref) : View(ctx, ref) {}
};

class Objectable : public _::View<jobject> {
 public:
  Objectable(Context* ctx, jobject ref) : View(ctx, ref) {}
};

class Classable : public _::View<jclass> {
 public:
  Classable(Context* ctx, jclass ref) : View(ctx, ref) {}
  // A class object is a receiver too (instance methods of java.lang.Class).
  operator Objectable() const { return Objectable(context(), reference()); }
};

// A JNI global reference: the one form in which a Java object outlives a
// native call or reaches another thread. A move-only owner: exactly one
// Shared deletes a given global reference, either explicitly with release()
// (through the caller's environment) or in its destructor, which uses the
// environment of the thread it runs on. A thread the JVM does not know
// cannot delete a reference; the reference then stays (a bounded leak rather
// than a call into JNI without an environment).
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(Shared&& other) noexcept : vm_(other.vm_), global_(other.global_) { other.global_ = nullptr; }
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) {
      reset();
      vm_ = other.vm_;
      global_ = other.global_;
      other.global_ = nullptr;
    }
    return *this;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { reset(); }

  // A new global reference to object; an empty owner when that failed.
  static Shared create(Context* ctx, jobject object) {
    Shared shared;
    JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
    if (jni == nullptr || object == nullptr) return shared;
    if (jni->GetJavaVM(&shared.vm_) != JNI_OK) shared.vm_ = nullptr;
    shared.global_ = jni->NewGlobalRef(object);
    if (shared.global_ == nullptr && jni->ExceptionCheck()) jni->ExceptionClear();
    return shared;
  }
  // A new local reference for the caller to own.
  jobject acquire(Context* ctx) const {
    return (ctx == nullptr || ctx->jni() == nullptr || global_ == nullptr) ? nullptr
                                                                           : ctx->jni()->NewLocalRef(global_);
  }
  // Deletes the reference now through ctx's environment.
  void release(Context* ctx) {
    if (ctx != nullptr && ctx->jni() != nullptr && global_ != nullptr) {
      ctx->jni()->DeleteGlobalRef(global_);
      global_ = nullptr;
    }
    reset();
  }
  jobject reference() const { return global_; }
  bool operator==(const _::BaseNull&) const { return global_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return global_ != nullptr; }

 private:
  void reset() {
    if (global_ == nullptr) return;
    void* env = nullptr;
    if (vm_ != nullptr && vm_->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK && env != nullptr)
      static_cast<JNIEnv*>(env)->DeleteGlobalRef(global_);
    global_ = nullptr;
  }

  JavaVM* vm_ = nullptr;
  jobject global_ = nullptr;
};

// A handle of one Java object through a JNI local reference.
class Object {
 public:
  // Carries only a context; a handle built from it holds no object.
  class InvalidObject {
   public:
    explicit InvalidObject(Context* ctx) : ctx_(ctx) {}
    Context* context() const { return ctx_; }

   private:
    Context* ctx_;
  };

  Object(Context* ctx, jobject ref, bool own);
  explicit Object(Context* ctx);
  Object(Context* ctx, const Shared<Object>& shared);
  Object(const Object& other);
  Object(Returnable<Object> r);
  Object(const OwnershipPasser<Object>& passer, const ExtraData& extra);
  Object(Castable<Object> view);
  Object(const Objectable& view);
  Object(const InvalidObject& invalid);
  ~Object();

  // Takes the returnable's reference; a reference the handle owned before is
  // deleted (the cached class is kept: use assign() when walking to an object
  // of another class).
  Object& operator=(Returnable<Object> r);
  Object& operator=(const Object&) = delete;
  // The replacing form for handles that walk along a chain of objects.
  void assign(Returnable<Object> r);

  Returnable<Object> makeReturnable();
  Shared<Object> makeSharable() const;
  operator Objectable() const { return Objectable(ctx_, ref_); }

  bool operator==(const Object& other) const;
  bool operator==(const Shared<Object>& other) const;
  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  bool instanceOf(const Class& cls) const;

  // The object's class, fetched once; Class::invalid when that failed.
  Class& type();
  int64_t uniqueKey() const;
  static int64_t calcUniqueKey(Context* ctx, jobject ref);
  int hashCode() const;
  static InvalidObject contextedInvalid(Context* ctx) { return InvalidObject(ctx); }

  Context* context() const { return ctx_; }
  jobject reference() const { return ref_; }
  bool owns() const { return (flags_ & kOwner) != 0; }

  static Object invalid;

 private:
  enum : uint8_t { kOwner = 1, kTypeFetched = 2, kTypeValid = 4 };
  struct NoContext {};
  explicit Object(NoContext);

  uint8_t flags_;
  Context* ctx_;
  jobject ref_;
  Class* type_;
};

// Element type tags of the typed arrays and fields.
struct Boolean {
  using NativeType = bool;
  using JavaType = jboolean;
  static bool toNativeType(jboolean v) { return v != 0; }
  static jboolean fromNativeType(bool v) { return static_cast<jboolean>(v); }
};
struct Byte {
  using NativeType = jbyte;
  using JavaType = jbyte;
};
struct Char {
  using NativeType = jchar;
  using JavaType = jchar;
};
struct Short {
  using NativeType = jshort;
  using JavaType = jshort;
};
struct Int {
  using NativeType = jint;
  using JavaType = jint;
};
struct Long {
  using NativeType = jlong;
  using JavaType = jlong;
};
struct Float {
  using NativeType = jfloat;
  using JavaType = jfloat;
};
struct Double {
  using NativeType = jdouble;
  using JavaType = jdouble;
};

}  // namespace Zor
