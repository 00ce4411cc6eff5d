#pragma once

// The layer's handle of one Java field of a class: its JNI id, the class
// handle it was made from (not owned; it must outlive the field), and facts
// fetched once on demand. The raw offset of an instance field is resolved
// when a bound or looked-up field is made, so fast object readers do not pay
// for reflection on every read.

#include "jvm/Handles.h"
#include "jvm/JvmtiMemory.h"

#include <cstdint>
#include <string>

namespace Zor {

class Class;

class Field {
 public:
  explicit Field(Context* ctx);
  // An element of a class's field list: an instance field, nothing fetched.
  Field(Class& owner, jfieldID id);
  // Resolves an instance field's offset at once; no context when contextless.
  Field(Class& owner, jfieldID id, bool isStatic, bool contextless);
  Field(Class& owner, const std::string& name, const std::string& sig, bool isStatic);
  Field(const Field& other);
  Field& operator=(const Field&) = delete;
  ~Field();

  // Copies owner, id, static flag and offset state; the names are fetched
  // again on demand.
  void init(const Field& other);

  // Name and type signature come from one GetFieldName call; null when unavailable.
  const char* name();
  const char* desc();
  void initSignature();
  int modifiers();
  // Raw byte offset of an instance field; -1 when unavailable.
  int offset();
  int getOffsetSlow();
  ::jclass jclass() const;
  const ExtraData& extraData() const;
  bool operator==(const _::BaseNull&) const { return id_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return id_ != nullptr; }

  Context* context() const { return ctx_; }
  // For fields kept in statics after start-up: later calls pass their own context.
  void revokeContext() { ctx_ = nullptr; }
  jfieldID id() const { return id_; }
  bool isStatic() const { return static_; }
  Class* owner() const { return owner_; }

 protected:
  enum : uint64_t {
    kNameTried = 1u << 0 | 1u << 2,
    kNameValid = 1u << 1 | 1u << 3,
    kModifiersTried = 1u << 4,
    kModifiersValid = 1u << 5,
    kOffsetTried = 1u << 6,
    kOffsetValid = 1u << 7,
  };
  // Resolves the offset once, with the owner's context for the duration.
  void resolveOffset();
  // For the typed fields: copy a looked-up field, keeping its context.
  void adopt(const Field& found);

  uint64_t flags_;
  Context* ctx_;
  Class* owner_;
  jfieldID id_;
  JvmtiString name_;
  JvmtiString desc_;
  int32_t modifiers_;
  bool static_;
  int32_t offset_;
};

// Typed fields: one member class and one static class per primitive type.
// Reads and writes make the JNI call directly and leave any exception
// pending; a field equal to Null must not be read or written.
namespace _ {

template <class Traits>
class MemberTypedField : public Field {
 public:
  using Value = typename Traits::Value;
  MemberTypedField(Class& owner, const std::string& name, const std::string& sig);
  Value get(const Object& obj) const {
    return Traits::toValue(Traits::get(obj.context()->jni(), obj.reference(), id_));
  }
  Value set(const Object& obj, Value value) {
    Traits::set(obj.context()->jni(), obj.reference(), id_, Traits::fromValue(value));
    return value;
  }
};

template <class Traits>
class StaticTypedField : public Field {
 public:
  using Value = typename Traits::Value;
  StaticTypedField(Class& owner, const std::string& name, const std::string& sig);
  Value get(Context* ctx) const { return Traits::toValue(Traits::getStatic(ctx->jni(), jclass(), id_)); }
  Value set(Context* ctx, Value value) {
    Traits::setStatic(ctx->jni(), jclass(), id_, Traits::fromValue(value));
    return value;
  }
};

#define ZOR_FIELD_TRAITS(Kind, ValueType, RawType, ToValue, FromValue)                                      \
  struct Kind##FieldTraits {                                                                                \
    using Value = ValueType;                                                                                \
    using Raw = RawType;                                                                                    \
    static Raw get(JNIEnv* e, jobject o, jfieldID f) { return e->Get##Kind##Field(o, f); }                  \
    static void set(JNIEnv* e, jobject o, jfieldID f, Raw v) { e->Set##Kind##Field(o, f, v); }              \
    static Raw getStatic(JNIEnv* e, ::jclass c, jfieldID f) { return e->GetStatic##Kind##Field(c, f); }     \
    static void setStatic(JNIEnv* e, ::jclass c, jfieldID f, Raw v) { e->SetStatic##Kind##Field(c, f, v); } \
    static Value toValue(Raw raw) { return ToValue; }                                                       \
    static Raw fromValue(Value value) { return FromValue; }                                                 \
  };

// Booleans read true only for exactly 1; chars read sign-extended from 16
// bits (0xFFFF is -1) and are written as their low 16 bits.
ZOR_FIELD_TRAITS(Boolean, bool, jboolean, raw == 1, static_cast<jboolean>(value ? 1 : 0))
ZOR_FIELD_TRAITS(Byte, signed char, jbyte, static_cast<signed char>(raw), static_cast<jbyte>(value))
ZOR_FIELD_TRAITS(Char, short, jchar, static_cast<short>(raw), static_cast<jchar>(value))
ZOR_FIELD_TRAITS(Short, short, jshort, raw, value)
ZOR_FIELD_TRAITS(Int, int, jint, raw, value)
ZOR_FIELD_TRAITS(Long, long long, jlong, raw, static_cast<jlong>(value))
ZOR_FIELD_TRAITS(Float, float, jfloat, raw, value)
ZOR_FIELD_TRAITS(Double, double, jdouble, raw, value)
#undef ZOR_FIELD_TRAITS

}  // namespace _

using MemberBooleanField = _::MemberTypedField<_::BooleanFieldTraits>;
using StaticBooleanField = _::StaticTypedField<_::BooleanFieldTraits>;
using MemberByteField = _::MemberTypedField<_::ByteFieldTraits>;
using StaticByteField = _::StaticTypedField<_::ByteFieldTraits>;
using MemberCharField = _::MemberTypedField<_::CharFieldTraits>;
using StaticCharField = _::StaticTypedField<_::CharFieldTraits>;
using MemberShortField = _::MemberTypedField<_::ShortFieldTraits>;
using StaticShortField = _::StaticTypedField<_::ShortFieldTraits>;
using MemberIntField = _::MemberTypedField<_::IntFieldTraits>;
using StaticIntField = _::StaticTypedField<_::IntFieldTraits>;
using MemberLongField = _::MemberTypedField<_::LongFieldTraits>;
using StaticLongField = _::StaticTypedField<_::LongFieldTraits>;
using MemberFloatField = _::MemberTypedField<_::FloatFieldTraits>;
using StaticFloatField = _::StaticTypedField<_::FloatFieldTraits>;
using MemberDoubleField = _::MemberTypedField<_::DoubleFieldTraits>;
using StaticDoubleField = _::StaticTypedField<_::DoubleFieldTraits>;

// Object-typed fields have no class of their own.
class ObjectFieldUtil {
 public:
  // A new local reference for the caller to own.
  static jobject get(const Object& obj, jfieldID id);
  static void set(const Object& obj, jfieldID id, jobject value);
  static jobject get(Context* ctx, jclass cls, jfieldID id);
  static void set(Context* ctx, jclass cls, jfieldID id, jobject value);
};

// Boxed classes of the encoders' primitive type codes.
class PrimitiveFieldType {
 public:
  enum Type { BOOLEAN = 1, BYTE = 2, CHAR = 3, SHORT = 4, INT = 5, FLOAT = 6, LONG = 7, DOUBLE = 8 };
  static std::string* createMap();
  // The boxed class's internal name for codes 1 to 8; empty otherwise.
  static const std::string& getPrimitiveTypeDesc(int code);
  static std::string* primitivesDesc;
};

}  // namespace Zor
