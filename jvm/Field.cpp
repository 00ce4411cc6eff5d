/*
 * Fetches facts about a Java field through JNI, JVMTI and Unsafe and caches them in the handle.
 * Bits in flags_ record, separately for names, modifiers and offset, whether a fetch was tried and
 * whether it succeeded, so a failed one is not repeated by the getters. Looked-up fields are
 * copied by init or adopt, which pass the offset on but not the names. The rest covers typed
 * fields, object field access and the boxed class names of primitive type codes.
 */
#include "jvm/Field.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/ExtraData.h"
#include "jvm/Unsafe.h"
#include "jvm/VMInstance.h"

namespace Zor {

std::string* PrimitiveFieldType::primitivesDesc = PrimitiveFieldType::createMap();

Field::Field(Context* ctx)
    : flags_(0), ctx_(ctx), owner_(nullptr), id_(nullptr), modifiers_(-1), static_(false), offset_(-1) {}

Field::Field(Class& owner, jfieldID id) : Field(owner.context()) {
  owner_ = &owner;
  id_ = id;
}

// A contextless field keeps a null ctx_, so name(), desc() and modifiers() answer null or -1; its
// offset still resolves here because resolveOffset borrows the owner's context.
Field::Field(Class& owner, jfieldID id, bool isStatic, bool contextless)
    : Field(contextless ? nullptr : owner.context()) {
  owner_ = &owner;
  id_ = id;
  static_ = isStatic;
  if (!isStatic) resolveOffset();
}

Field::Field(Class& owner, const std::string& name, const std::string& sig, bool isStatic)
    : Field(owner.context()) {
  Field found = isStatic ? owner.staticField(name, sig) : owner.field(name, sig);
  init(found);
}

Field::Field(const Field& other) : Field(other.ctx_) {
  init(other);
}

Field::~Field() = default;

void Field::init(const Field& other) {
  owner_ = other.owner_;
  id_ = other.id_;
  static_ = other.static_;
  offset_ = other.offset_;
  flags_ &= ~(kOffsetTried | kOffsetValid);
  // A tried offset is taken over even when it failed: a source with kOffsetTried but not
  // kOffsetValid passes on its -1, and reflection is not run a second time.
  if ((other.flags_ & kOffsetTried) != 0) {
    flags_ |= other.flags_ & (kOffsetTried | kOffsetValid);
  } else if (!static_) {
    resolveOffset();
  }
}

void Field::adopt(const Field& found) {
  ctx_ = found.ctx_;
  init(found);
}

void Field::resolveOffset() {
  // Set before the early return, so an unbound field counts as tried too. A try made too early in
  // the VM's life also sticks: offset() then answers -1 until resolveOffset or init runs again.
  flags_ |= kOffsetTried;
  flags_ &= ~kOffsetValid;
  offset_ = -1;
  if (id_ == nullptr || owner_ == nullptr) return;
  // Resolution needs a context even for a contextless field: borrow the
  // owner's for the duration.
  Context* own = ctx_;
  ctx_ = owner_->context();
  offset_ = getOffsetSlow();
  ctx_ = own;
  if (offset_ != -1) flags_ |= kOffsetValid;
}

int Field::offset() {
  if ((flags_ & kOffsetTried) == 0) resolveOffset();
  return (flags_ & kOffsetValid) != 0 ? offset_ : -1;
}

int Field::getOffsetSlow() {
  if (id_ == nullptr || owner_ == nullptr || ctx_ == nullptr || ctx_->jni() == nullptr) return -1;
  // The JNI calls below need a VM in its start or live phase; in another phase the offset counts
  // as unavailable.
  VM::Phase phase = VM::Instance::inst()->phase();
  if (!phase.isLive() && !phase.isStart()) return -1;
  Object reflected(
      ctx_, ctx_->jni()->ToReflectedField(owner_->reference(), id_, static_ ? JNI_TRUE : JNI_FALSE), true);
  if (reflected == Null) {
    ContextState::clearError(ctx_);
    return -1;
  }
  int64_t offset = Unsafe::instance()->objectFieldOffset(*owner_, reflected);
  // No instance field lies at offset 0, where the object header is.
  if (offset <= 0 || offset > INT32_MAX) {
    ContextState::clearError(ctx_);
    return -1;
  }
  // The range check above ran on 64 bits, so this cast loses nothing; narrowed unchecked,
  // 4294967312 would pass for offset 16.
  return static_cast<int>(offset);
}

void Field::initSignature() {
  // Tried and valid are two bits each, one for the name and one for the descriptor; a single call
  // fills both, so they change together.
  flags_ |= kNameTried;
  flags_ &= ~kNameValid;
  name_.reset();
  desc_.reset();
  if (id_ == nullptr || owner_ == nullptr || ctx_ == nullptr || ctx_->jvmti() == nullptr) return;
  jvmtiEnv* jvmti = ctx_->jvmti();
  jvmtiError err = jvmti->GetFieldName(owner_->reference(), id_, name_.out(jvmti), desc_.out(jvmti), nullptr);
  if (err == JVMTI_ERROR_NONE) flags_ |= kNameValid;
}

const char* Field::name() {
  if ((flags_ & kNameTried) == 0) initSignature();
  return (flags_ & kNameValid) == kNameValid ? name_.get() : nullptr;
}

const char* Field::desc() {
  if ((flags_ & kNameTried) == 0) initSignature();
  return (flags_ & kNameValid) == kNameValid ? desc_.get() : nullptr;
}

int Field::modifiers() {
  if ((flags_ & kModifiersTried) == 0) {
    flags_ |= kModifiersTried;
    if (id_ != nullptr && owner_ != nullptr && ctx_ != nullptr && ctx_->jvmti() != nullptr) {
      jint value = -1;
      if (ctx_->jvmti()->GetFieldModifiers(owner_->reference(), id_, &value) == JVMTI_ERROR_NONE) {
        modifiers_ = value;
        flags_ |= kModifiersValid;
      }
    }
  }
  return (flags_ & kModifiersValid) != 0 ? modifiers_ : -1;
}

::jclass Field::jclass() const {
  return owner_ != nullptr ? owner_->reference() : nullptr;
}

const ExtraData& Field::extraData() const {
  return ExtraData::invalid;
}

namespace _ {

template <class Traits>
MemberTypedField<Traits>::MemberTypedField(Class& owner, const std::string& name, const std::string& sig)
    : Field(owner.context()) {
  adopt(owner.field(name, sig));
}

template <class Traits>
StaticTypedField<Traits>::StaticTypedField(Class& owner, const std::string& name, const std::string& sig)
    : Field(owner.context()) {
  adopt(owner.staticField(name, sig));
}

// The constructors are defined in this source file, so other files can link just the types
// instantiated here; new traits need their own pair.
template class MemberTypedField<BooleanFieldTraits>;
template class StaticTypedField<BooleanFieldTraits>;
template class MemberTypedField<ByteFieldTraits>;
template class StaticTypedField<ByteFieldTraits>;
template class MemberTypedField<CharFieldTraits>;
template class StaticTypedField<CharFieldTraits>;
template class MemberTypedField<ShortFieldTraits>;
template class StaticTypedField<ShortFieldTraits>;
template class MemberTypedField<IntFieldTraits>;
template class StaticTypedField<IntFieldTraits>;
template class MemberTypedField<LongFieldTraits>;
template class StaticTypedField<LongFieldTraits>;
template class MemberTypedField<FloatFieldTraits>;
template class StaticTypedField<FloatFieldTraits>;
template class MemberTypedField<DoubleFieldTraits>;
template class StaticTypedField<DoubleFieldTraits>;

}  // namespace _

// Uses the environment of the object's own context; the static forms below have no object and take
// a context instead. An exception stays pending for the caller.
jobject ObjectFieldUtil::get(const Object& obj, jfieldID id) {
  return obj.context()->jni()->GetObjectField(obj.reference(), id);
}

void ObjectFieldUtil::set(const Object& obj, jfieldID id, jobject value) {
  obj.context()->jni()->SetObjectField(obj.reference(), id, value);
}

jobject ObjectFieldUtil::get(Context* ctx, jclass cls, jfieldID id) {
  return ctx->jni()->GetStaticObjectField(cls, id);
}

void ObjectFieldUtil::set(Context* ctx, jclass cls, jfieldID id, jobject value) {
  ctx->jni()->SetStaticObjectField(cls, id, value);
}

std::string* PrimitiveFieldType::createMap() {
  static std::string* names = new std::string[9];
  // The index is the type code, so the order must follow the Type enum, where FLOAT (6) comes
  // before LONG (7); slot 0 belongs to no type.
  static const char* const boxed[9] = {"",
                                       "java/lang/Boolean",
                                       "java/lang/Byte",
                                       "java/lang/Character",
                                       "java/lang/Short",
                                       "java/lang/Integer",
                                       "java/lang/Float",
                                       "java/lang/Long",
                                       "java/lang/Double"};
  for (int i = 1; i < 9; ++i) names[i] = boxed[i];
  return names;
}

const std::string& PrimitiveFieldType::getPrimitiveTypeDesc(int code) {
  static const std::string empty;
  if (code < 1 || code > 8) return empty;
  // Static initialisers of another source file may get here before primitivesDesc is set; it is
  // still null then, and createMap builds the array on the spot.
  return (primitivesDesc != nullptr ? primitivesDesc : createMap())[code];
}

}  // namespace Zor
