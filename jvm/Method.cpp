/*
 * Answers questions about a Java method by asking JVMTI on demand, and makes the JNI calls behind
 * the typed wrappers. Name, modifiers, declaring class and bytecode each use a tried mark in
 * flags_, set before the JVM is asked, and a valid mark, set only on success, so a failure is
 * remembered just like an answer. The native, obsolete, synthetic and line-number checks keep no
 * result and ask again each time. The wrappers bind a method id and a class up front; static and
 * constructor calls pass both to JNI, member calls only the id.
 */
#include "jvm/Method.h"

#include "jvm/Class.h"
#include "jvm/VMInstance.h"

#include <vector>

namespace Zor {

ZizoDude::GrowablePointersArray* Method::localTables = nullptr;
Method::ByteCode Method::ByteCode::invalid{nullptr, 0, nullptr};
Method Method::invalid{nullptr, static_cast<jmethodID>(nullptr)};
PublishedFlag Method::_initialized{false};

Method::ByteCode::ByteCode(Context* ctx, int length, unsigned char* bytes)
    : length_(length), bytes_(ctx != nullptr ? ctx->jvmti() : nullptr, bytes) {}

Method::ByteCode::~ByteCode() = default;

// The other constructors end up here and then adjust flags_ and class_. Starting with kOwnsClass
// is harmless while class_ is null, since deleting null does nothing.
Method::Method(Context* ctx, jmethodID id)
    : flags_(kOwnsClass),
      ctx_(ctx),
      class_(nullptr),
      id_(id),
      static_(false),
      modifiers_(-1),
      byteCode_(nullptr),
      locals_(nullptr) {}

Method::Method(Context* ctx, jmethodID id, int) : Method(ctx, id) {}

// Clearing kOwnsClass keeps the destructor from deleting the caller's class. kClassTried stays
// clear too, so declaringClass() still asks the JVM and, on success, replaces the borrowed pointer
// with a class this handle owns.
Method::Method(Class& cls, jmethodID id) : Method(cls.context(), id) {
  flags_ = 0;
  class_ = &cls;
}

// With both class bits set, declaringClass() returns cls without a JVM call. Under noContext
// jvmti() is null, so name, modifiers and bytecode report as unavailable.
Method::Method(Class& cls, jmethodID id, bool isStatic, bool noContext)
    : Method(noContext ? nullptr : cls.context(), id) {
  flags_ = kClassTried | kClassValid;
  class_ = &cls;
  static_ = isStatic;
}

Method::Method(Class& cls, const char* name, const char* desc, bool isStatic)
    : Method(cls.context(), cls.method(name, desc, isStatic)) {
  static_ = isStatic;
}

Method::Method(Context* ctx, const SharedMethod& shared) : Method(ctx, shared.id()) {}

// The class pointer is borrowed even when the source owns its class, so the copy must not use it
// after the source is gone.
Method::Method(const Method& other) : Method(other.ctx_, other.id_) {
  flags_ = 0;
  class_ = other.class_;
  static_ = other.static_;
}

Method::~Method() {
  releaseLocals();
  if ((flags_ & kOwnsClass) != 0) delete class_;
  delete byteCode_;
}

// Each name mask covers two bits, one for the name and one for the descriptor, because a single
// call fills both strings; callers therefore compare with the whole kNameValid mask instead of
// testing for nonzero. Without an id or an environment, err keeps its initial error and the valid
// bits stay clear.
void Method::fetchName() {
  if ((flags_ & kNameTried) != 0) return;
  flags_ |= kNameTried;
  jvmtiError err = JVMTI_ERROR_INVALID_METHODID;
  if (id_ != nullptr && jvmti() != nullptr) {
    jvmtiEnv* env = jvmti();
    err = env->GetMethodName(id_, name_.out(env), desc_.out(env), nullptr);
    ctx_->setErrorCode(err);
  }
  if (err == JVMTI_ERROR_NONE) flags_ |= kNameValid;
}

const char* Method::name() {
  fetchName();
  return (flags_ & kNameValid) == kNameValid ? name_.get() : nullptr;
}

const char* Method::desc() {
  fetchName();
  return (flags_ & kNameValid) == kNameValid ? desc_.get() : nullptr;
}

int Method::modifiers() {
  if ((flags_ & kModifiersTried) == 0) {
    flags_ |= kModifiersTried;
    jvmtiError err = JVMTI_ERROR_INVALID_METHODID;
    if (id_ != nullptr && jvmti() != nullptr) {
      jint value = -1;
      err = jvmti()->GetMethodModifiers(id_, &value);
      ctx_->setErrorCode(err);
      modifiers_ = value;
    }
    if (err == JVMTI_ERROR_NONE) flags_ |= kModifiersValid;
  }
  return (flags_ & kModifiersValid) != 0 ? modifiers_ : -1;
}

Class& Method::declaringClass() {
  if ((flags_ & kClassTried) == 0) {
    flags_ |= kClassTried;
    jclass cls = nullptr;
    jvmtiError err = JVMTI_ERROR_INVALID_METHODID;
    if (id_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetMethodDeclaringClass(id_, &cls);
      ctx_->setErrorCode(err);
    }
    // On failure a borrowed class_ stays in place, but kClassValid is still clear, so the caller
    // gets Class::invalid.
    if (err == JVMTI_ERROR_NONE && cls != nullptr) {
      // JVMTI hands out a local reference only when the thread has a JNI
      // environment (compiled-method events come without one).
      class_ = new Class(ctx_, cls, ctx_->jni() != nullptr);
      flags_ |= kOwnsClass | kClassValid;
    }
  }
  return ((flags_ & kClassValid) != 0 && class_ != nullptr) ? *class_ : Class::invalid;
}

Method::ByteCode& Method::byteCode() {
  if ((flags_ & kByteCodeTried) == 0) {
    flags_ |= kByteCodeTried;
    if (id_ != nullptr && jvmti() != nullptr) {
      jint length = 0;
      unsigned char* bytes = nullptr;
      jvmtiError err = jvmti()->GetBytecodes(id_, &length, &bytes);
      ctx_->setErrorCode(err);
      if (err == JVMTI_ERROR_NONE) {
        // ByteCode takes over the JVMTI buffer, and the destructor frees it by deleting byteCode_,
        // so pointers from bytes() end with this handle.
        byteCode_ = new ByteCode(ctx_, length, bytes);
        flags_ |= kByteCodeValid;
      }
    }
  }
  return (flags_ & kByteCodeValid) != 0 ? *byteCode_ : ByteCode::invalid;
}

bool Method::checkJvmti(jvmtiError err, jboolean answer) {
  if (ctx_ != nullptr) ctx_->setErrorCode(err);
  // A method that cannot be examined counts as native, obsolete or synthetic.
  return err != JVMTI_ERROR_NONE || answer == JNI_TRUE;
}

// The JVMTI call runs before its answer is read: as two arguments of one
// call the order of the two would be unspecified (g++ reads the answer first).
bool Method::isNative() {
  jboolean answer = JNI_FALSE;
  jvmtiError err =
      jvmti() != nullptr ? jvmti()->IsMethodNative(id_, &answer) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  return checkJvmti(err, answer);
}

bool Method::isObsolete() {
  jboolean answer = JNI_FALSE;
  jvmtiError err =
      jvmti() != nullptr ? jvmti()->IsMethodObsolete(id_, &answer) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  return checkJvmti(err, answer);
}

bool Method::isSynthetic() {
  jboolean answer = JNI_FALSE;
  jvmtiError err =
      jvmti() != nullptr ? jvmti()->IsMethodSynthetic(id_, &answer) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  return checkJvmti(err, answer);
}

bool Method::hasLineNumber(int line) {
  VM::Instance* vm = VM::Instance::inst();
  jint count = 0;
  JvmtiMemory<jvmtiLineNumberEntry> table;
  jvmtiError err = jvmti() != nullptr ? jvmti()->GetLineNumberTable(id_, &count, table.out(jvmti()))
                                      : JVMTI_ERROR_INVALID_ENVIRONMENT;
  if (err != JVMTI_ERROR_NONE) {
    vm->zorError("The capabilities for Live Debugging feature are disabled", false);
    return false;
  }
  bool found = false;
  if (count == 0) {
    // Neither the class nor the name is required to be known here.
    std::string owner = class_ != nullptr ? class_->internalName() : std::string();
    const char* n = name();
    const char* d = desc();
    vm->zorWarn(
        "No line numbers table for " + owner + " " + (n != nullptr ? n : "") + (d != nullptr ? d : ""),
        false);
  }
  // An empty table skips the loop and gives false. Several entries may carry the same line, and
  // the first match ends the search.
  for (jint i = 0; i < count && !found; ++i) found = table[i].line_number == line;
  return found;
}

// ------------------------------------------------------------- typed calls

namespace _ {

// The base constructor marks the class as known; clearing the flags undoes that but leaves class_
// set, so classRef() works at once.
BoundMethod::BoundMethod(Class& cls, const char* name, const char* desc, bool isStatic)
    : Method(cls, cls.method(name, desc, isStatic), isStatic, false) {
  // The class binding's class outlives the wrapper; caches start empty.
  flags_ = 0;
}

BoundMethod::BoundMethod(const Method& other) : Method(other) {
  // The declaring class is fetched now and owned by the wrapper.
  class_ = nullptr;
  // If this lookup fails, class_ stays null and classRef() returns null.
  declaringClass();
}

// Reads class_ directly instead of calling declaringClass(), so it asks the JVM nothing and still
// works after revokeContext().
jclass BoundMethod::classRef() const {
  return class_ != nullptr ? class_->reference() : nullptr;
}

}  // namespace _

// Kind is pasted into the JNI name: Int gives CallIntMethodV and CallStaticIntMethodV. Convert is
// an expression over raw. The context must carry the current thread's JNI environment, and the
// variadic arguments must match the descriptor, as nothing here checks them.
#define ZOR_TYPED_CALLS(Kind, Result, Convert)                                                  \
  Result Member##Kind##Method::operator()(Objectable receiver, void* placeholder, ...) {        \
    va_list args;                                                                               \
    va_start(args, placeholder);                                                                \
    auto raw = receiver.context()->jni()->Call##Kind##MethodV(receiver.reference(), id_, args); \
    va_end(args);                                                                               \
    return Convert;                                                                             \
  }                                                                                             \
  Result Static##Kind##Method::operator()(Context* ctx, ...) {                                  \
    va_list args;                                                                               \
    va_start(args, ctx);                                                                        \
    auto raw = ctx->jni()->CallStatic##Kind##MethodV(classRef(), id_, args);                    \
    va_end(args);                                                                               \
    return Convert;                                                                             \
  }

// Boolean turns JNI's byte into a C++ bool; Byte widens with its sign, so 0xFF comes back as -1,
// not 255.
ZOR_TYPED_CALLS(Boolean, bool, raw == JNI_TRUE)
ZOR_TYPED_CALLS(Byte, int, static_cast<int>(static_cast<signed char>(raw)))
ZOR_TYPED_CALLS(Short, jshort, raw)
ZOR_TYPED_CALLS(Char, jchar, raw)
ZOR_TYPED_CALLS(Int, jint, raw)
ZOR_TYPED_CALLS(Long, jlong, raw)
ZOR_TYPED_CALLS(Float, jfloat, raw)
ZOR_TYPED_CALLS(Double, jdouble, raw)
#undef ZOR_TYPED_CALLS

void MemberVoidMethod::operator()(Objectable receiver, void* placeholder, ...) {
  // The void calls are written out because the macro stores a result in raw, and a void call has
  // none.
  va_list args;
  va_start(args, placeholder);
  receiver.context()->jni()->CallVoidMethodV(receiver.reference(), id_, args);
  va_end(args);
}

void StaticVoidMethod::operator()(Context* ctx, ...) {
  va_list args;
  va_start(args, ctx);
  ctx->jni()->CallStaticVoidMethodV(classRef(), id_, args);
  va_end(args);
}

// The caller starts and ends args; after this call the list is used up and may only be ended.
jobject MemberObjectMethod::exec(Context* ctx, void* object, va_list args) {
  return ctx->jni()->CallObjectMethodV(static_cast<jobject>(object), id_, args);
}

jobject StaticObjectMethod::exec(Context* ctx, va_list args) {
  return ctx->jni()->CallStaticObjectMethodV(classRef(), id_, args);
}

Returnable<Object> InitMethod::operator()(Context* ctx, ...) {
  va_list args;
  va_start(args, ctx);
  // NewObjectV allocates the object and runs the constructor, so id_ must name an <init> of
  // classRef(). If the constructor throws, created is null and the returnable wraps that null.
  jobject created = ctx->jni()->NewObjectV(classRef(), id_, args);
  va_end(args);
  return Returnable<Object>(ctx, created);
}

}  // namespace Zor
