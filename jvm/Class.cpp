/*
 * Wraps a JNI class reference and answers questions about the class by asking JNI or JVMTI,
 * keeping most answers in the handle. A cached property has a tried bit and a valid bit: the first
 * call fetches and settles it, and later calls return the stored value or a failure value without
 * asking again. Constructors differ in whether the handle owns a local reference, a global one or
 * none, and the destructor releases accordingly. The code-source location comes from a Java helper
 * that initialize must bind first. The hooks and containers at the end build, free and hold
 * objects for lists.
 */
#include "jvm/Class.h"

#include "jvm/ContextState.h"
#include "jvm/Field.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/String.h"
#include "jvm/ThrowReportEpoch.h"
#include "jvm/TimeDebugger.h"

#include <new>

namespace Zor {

// Stands for "no class" where a reference must be returned. Its null context makes jni() and
// jvmti() null, so its queries fail quietly and its destructor releases nothing.
Class Class::invalid{nullptr};
Class::ConstPool Class::ConstPool::invalid{nullptr, nullptr, 0, 0};

namespace Classes {
Class* __ClassUtil::type = nullptr;
std::vector<Method*> __ClassUtil::methods;
std::vector<Field*> __ClassUtil::fields;
PublishedFlag __ClassUtil::_initialized{false};
}  // namespace Classes

namespace {

// Most JNI calls may not be made while an exception is pending, so failed look-ups clear it before
// returning.
void clearPending(JNIEnv* jni) {
  if (jni != nullptr && jni->ExceptionCheck()) jni->ExceptionClear();
}

}  // namespace

Class::ConstPool::ConstPool(Context* ctx, unsigned char* bytes, int byteCount, int count)
    : bytes_(ctx != nullptr ? ctx->jvmti() : nullptr, bytes), byteCount_(byteCount), count_(count) {}

Class::ConstPool::~ConstPool() = default;

Class::Class(Context* ctx)
    : flags_(0),
      ctx_(ctx),
      ref_(nullptr),
      modifiers_(-1),
      super_(nullptr),
      loader_(nullptr),
      pool_(nullptr),
      fields_(nullptr),
      methods_(nullptr) {}

Class::Class(Context* ctx, jclass ref, bool own) : Class(ctx) {
  TimeDebugger timer("#Class::Class");
  ref_ = ref;
  if (own && ref != nullptr && jni() != nullptr) flags_ |= kOwnsLocal;
  if (timer.active()) timer.addClassName(*this);
}

Class::Class(Context* ctx, const std::string& name, bool global) : Class(ctx, name, global, Init::Run) {}

Class::Class(Context* ctx, const std::string& name, bool global, Init init) : Class(ctx) {
  JNIEnv* env = jni();
  if (env == nullptr) return;
  if (init == Init::Run) {
    jclass found = env->FindClass(name.c_str());
    if (found == nullptr) {
      clearPending(env);
      return;
    }
    adopt(found, global);
    return;
  }
  // Class.forName is used because its second argument can turn static initialization off, which
  // FindClass does not offer.
  Class classClass(ctx, std::string("java/lang/Class"), false);
  jmethodID forName =
      classClass.method("forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;", true);
  if (forName == nullptr) return;
  // Class.forName wants the dotted form, so "java/lang/String" becomes "java.lang.String".
  std::string dotted = name;
  for (char& c : dotted) {
    if (c == '/') c = '.';
  }
  String text(ctx, dotted.c_str());
  if (text == Null) {
    clearPending(env);
    return;
  }
  // A variadic call converts nothing, so the String wrapper is cast to a bare jobject first.
  // JNI_FALSE skips the static initializer, and the null loader means the bootstrap loader.
  jobject found = env->CallStaticObjectMethod(
      classClass.ref_, forName, static_cast<jobject>(static_cast<void*>(text)), JNI_FALSE, nullptr);
  if (env->ExceptionCheck()) {
    clearPending(env);
    return;
  }
  adopt(static_cast<jclass>(found), global);
}

void Class::adopt(jclass found, bool global) {
  JNIEnv* env = jni();
  if (found == nullptr || env == nullptr) return;
  if (!global) {
    ref_ = found;
    flags_ |= kOwnsLocal;
    return;
  }
  // The local reference is dropped whether or not the global one could be made; on failure the
  // handle stays equal to Null and owns nothing.
  ref_ = static_cast<jclass>(env->NewGlobalRef(found));
  env->DeleteLocalRef(found);
  if (ref_ == nullptr) {
    clearPending(env);
    return;
  }
  flags_ |= kOwnsGlobal;
}

Class::Class(Context* ctx, const Shared<Class>& shared) : Class(ctx) {
  ref_ = static_cast<jclass>(shared.acquire(ctx));
  if (ref_ != nullptr) flags_ |= kOwnsLocal;
}

// The copy gets its own local reference even when the source owns a global one, so it is bound to
// the current thread and native frame. Cached answers are not copied; the copy fetches them again.
Class::Class(const Class& other) : Class(other.ctx_) {
  if (other.ref_ == nullptr || jni() == nullptr) return;
  ref_ = static_cast<jclass>(jni()->NewLocalRef(other.ref_));
  if (ref_ == nullptr) {
    clearPending(jni());
    return;
  }
  flags_ |= kOwnsLocal;
}

Class::Class(Returnable<Class> r) : Class(r.context()) {
  ref_ = static_cast<jclass>(r.take());
  if (ref_ != nullptr) flags_ |= kOwnsLocal;
}

// No ownership flag is set, so the handle is a view and must not outlive the reference it was made
// from.
Class::Class(Castable<Class> view) : Class(view.context()) {
  ref_ = static_cast<jclass>(view.reference());
}

// A handle whose context was revoked releases nothing here. The members go first, while this
// handle still has its context, because purge needs the owner's jvmti() to free the ID arrays.
Class::~Class() {
  if (ctx_ != nullptr) {
    delete super_;
    if (ctx_->jni() != nullptr) delete loader_;
    delete pool_;
    delete fields_;
    delete methods_;
    if (ref_ != nullptr && ctx_->jni() != nullptr) {
      if ((flags_ & kOwnsGlobal) != 0)
        ctx_->jni()->DeleteGlobalRef(ref_);
      else if ((flags_ & kOwnsLocal) != 0)
        ctx_->jni()->DeleteLocalRef(ref_);
    }
  }
}

// The tried bit is set before the fetch, so a failure is remembered too. For the signature, flags
// go from 0 to 4 on the first call; settle makes them 12 on success, and on failure they stay 4,
// which has() rejects.
bool Class::firstTry(uint64_t tried) {
  if ((flags_ & tried) != 0) return false;
  flags_ |= tried;
  return true;
}

void Class::settle(uint64_t valid, bool ok) {
  if (ok)
    flags_ |= valid;
  else
    flags_ &= ~valid;
}

// The returned pointer belongs to this handle, so copy the text if it must live longer.
const char* Class::name() {
  if (firstTry(kSignatureTried)) {
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetClassSignature(ref_, signature_.out(jvmti()), nullptr);
      ctx_->setErrorCode(err);
    }
    settle(kSignatureValid, err == JVMTI_ERROR_NONE && static_cast<bool>(signature_));
  }
  return has(kSignatureTried | kSignatureValid) ? signature_.get() : nullptr;
}

const std::string& Class::internalName() {
  if (firstTry(kInternalTried)) {
    const char* sig = name();
    internalName_ = sig != nullptr ? toInternalName(sig) : std::string();
    // Marked valid even when the signature was unavailable; the empty string is then the lasting
    // answer.
    flags_ |= kInternalValid;
  }
  return internalName_;
}

// "LFoo;" has 5 characters and gives the 3 from index 1, "Foo". Primitive signatures such as "I"
// and arrays such as "[Ljava/lang/String;" do not start with 'L' and come back unchanged.
std::string Class::toInternalName(const std::string& sig) {
  if (sig.size() >= 2 && sig.front() == 'L' && sig.back() == ';') return sig.substr(1, sig.size() - 2);
  return sig;
}

const std::string& Class::location() {
  static const std::string empty;
  // The first call decides for the life of the handle: if the helper is not bound yet or the
  // look-up fails, later calls on this handle answer empty as well.
  if (!firstTry(kLocationTried)) return has(kLocationTried | kLocationValid) ? location_ : empty;
  using Classes::__ClassUtil;
  if (!__ClassUtil::_initialized || __ClassUtil::methods.empty() || jni() == nullptr) return empty;
  // This call also settles kLoaderValid, which the test below needs to tell the bootstrap loader
  // from a loader query that failed.
  Loader& definer = loader();
  // The bootstrap loader gives its classes no protection domain, so they
  // have no code source: the Java side would answer null after a
  // Class.forName and a reflective look (some 14,000 instructions a class,
  // and most classes a short program prepares are the JDK's own).
  if (definer == Null && has(kLoaderValid)) return empty;
  String name(ctx_, internalName());
  auto* find = static_cast<StaticTypeMethod<String>*>(__ClassUtil::methods[__ClassUtil::kCodeSource]);
  String result((*find)(ctx_, static_cast<jobject>(static_cast<void*>(name)), definer.reference()));
  if (result == Null || ctx_->hasException()) {
    // An exception thrown by the Java helper must not leak into the JNI calls that follow.
    ContextState::clearError(ctx_);
    return empty;
  }
  location_ = result.c_str();
  flags_ |= kLocationValid;
  return location_;
}

Loader& Class::loader() {
  if (firstTry(kLoaderTried)) {
    jobject ref = nullptr;
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetClassLoader(ref_, &ref);
      ctx_->setErrorCode(err);
    }
    // For the bootstrap loader JVMTI succeeds with a null reference, so a Loader is still made;
    // that keeps it distinct from Loader::invalid.
    if (err == JVMTI_ERROR_NONE) loader_ = new Loader(ctx_, ref, true);
    settle(kLoaderValid, err == JVMTI_ERROR_NONE);
  }
  return has(kLoaderTried | kLoaderValid) ? *loader_ : Loader::invalid;
}

// A class compiled without source information makes JVMTI return an error, which ends up as null
// here.
const char* Class::sourceFileName() {
  if (firstTry(kSourceTried)) {
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetSourceFileName(ref_, sourceFile_.out(jvmti()));
      ctx_->setErrorCode(err);
    }
    settle(kSourceValid, err == JVMTI_ERROR_NONE);
  }
  return has(kSourceTried | kSourceValid) ? sourceFile_.get() : nullptr;
}

int Class::modifiers() {
  if (firstTry(kModifiersTried)) {
    jint value = -1;
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetClassModifiers(ref_, &value);
      ctx_->setErrorCode(err);
    }
    modifiers_ = err == JVMTI_ERROR_NONE ? value : -1;
    settle(kModifiersValid, err == JVMTI_ERROR_NONE);
  }
  return has(kModifiersTried | kModifiersValid) ? modifiers_ : -1;
}

// Not cached because the status changes as the class is prepared and initialized.
int Class::status() {
  if (ref_ == nullptr || jvmti() == nullptr) return -1;
  jint value = 0;
  jvmtiError err = jvmti()->GetClassStatus(ref_, &value);
  ctx_->setErrorCode(err);
  return err == JVMTI_ERROR_NONE ? value : -1;
}

bool Class::isArray() {
  int value = status();
  // -1 has all bits set, so without the first test a failed query would look like an array.
  return value != -1 && (value & JVMTI_CLASS_STATUS_ARRAY) != 0;
}

// The parent is held as an owned local reference inside this handle, so the returned Class lives
// no longer than this one.
Class& Class::super() {
  if (firstTry(kSuperTried)) {
    jclass parent = (ref_ != nullptr && jni() != nullptr) ? jni()->GetSuperclass(ref_) : nullptr;
    if (parent == nullptr)
      clearPending(jni());
    else
      super_ = new Class(ctx_, parent, true);
    settle(kSuperValid, parent != nullptr);
  }
  return has(kSuperTried | kSuperValid) ? *super_ : invalid;
}

Class::FieldList& Class::fields() {
  if (firstTry(kFieldsTried)) {
    jint count = 0;
    jfieldID* ids = nullptr;
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      err = jvmti()->GetClassFields(ref_, &count, &ids);
      ctx_->setErrorCode(err);
    }
    // A class without fields gives an empty list, while a failed query leaves fields_ null and the
    // caller gets FieldList::invalid.
    if (err == JVMTI_ERROR_NONE) fields_ = new FieldList(ids, count, this);
    settle(kFieldsValid, err == JVMTI_ERROR_NONE);
  }
  return has(kFieldsTried | kFieldsValid) ? *fields_ : FieldList::invalid;
}

Class::MethodList& Class::methods() {
  // Three timers separate the whole call, the JVMTI query and the building of the list. The first
  // also covers calls answered from the cache.
  TimeDebugger whole("#Class::methods");
  if (whole.active()) whole.addClassName(*this);
  if (firstTry(kMethodsTried)) {
    jint count = 0;
    jmethodID* ids = nullptr;
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      TimeDebugger call("#Class::methods::GetClassMethods");
      if (call.active()) call.addClassName(*this);
      err = jvmti()->GetClassMethods(ref_, &count, &ids);
      ctx_->setErrorCode(err);
    }
    if (err == JVMTI_ERROR_NONE) {
      TimeDebugger make("#Class::methods::new");
      if (make.active()) make.addClassName(*this);
      methods_ = new MethodList(ids, count, this);
    }
    settle(kMethodsValid, err == JVMTI_ERROR_NONE);
  }
  return has(kMethodsTried | kMethodsValid) ? *methods_ : MethodList::invalid;
}

Class::ConstPool& Class::constPool() {
  if (firstTry(kPoolTried)) {
    jint count = 0, byteCount = 0;
    unsigned char* bytes = nullptr;
    jvmtiError err = JVMTI_ERROR_INVALID_CLASS;
    if (ref_ != nullptr && jvmti() != nullptr) {
      // JVMTI grants this only to an environment with the can_get_constant_pool capability;
      // otherwise the error is settled and callers get ConstPool::invalid.
      err = jvmti()->GetConstantPool(ref_, &count, &byteCount, &bytes);
      ctx_->setErrorCode(err);
    }
    if (err == JVMTI_ERROR_NONE) pool_ = new ConstPool(ctx_, bytes, byteCount, count);
    settle(kPoolValid, err == JVMTI_ERROR_NONE);
  }
  return has(kPoolTried | kPoolValid) ? *pool_ : ConstPool::invalid;
}

// Two different references can name the same class, so pointers are not compared and the JVM is
// asked. Without a JNI environment, two handles are equal only if both are null.
bool Class::operator==(const Class& other) const {
  if (jni() == nullptr) return ref_ == nullptr && other.ref_ == nullptr;
  return jni()->IsSameObject(ref_, other.ref_) == JNI_TRUE;
}

bool Class::operator==(const Shared<Class>& other) const {
  if (jni() == nullptr) return false;
  return jni()->IsSameObject(ref_, other.reference()) == JNI_TRUE;
}

// JNI takes the subtype first: with this as Number and other as Integer it asks whether Integer
// can be cast to Number, which is true. The environment comes from other, so this handle may have
// a revoked context.
bool Class::assignableFrom(Class& other) const {
  if (ref_ == nullptr || other.ref_ == nullptr || other.jni() == nullptr) return false;
  return other.jni()->IsAssignableFrom(other.ref_, ref_) == JNI_TRUE;
}

void* Class::key() const {
  if (ref_ == nullptr) return nullptr;
  // HotSpot keeps a kind tag in the low two bits of global and weak handles.
  auto slot = reinterpret_cast<void* const*>(reinterpret_cast<uintptr_t>(ref_) & ~static_cast<uintptr_t>(3));
  // A handle value of 0x1002 is masked to 0x1000, and the word stored there is the object's
  // address.
  return *slot;
}

jclass Class::localRef(Context* ctx) const {
  return static_cast<jclass>(ContextUtil::addRef(ctx, ref_));
}

// JNI initializes the class for this look-up if that has not happened yet, so its static
// initializer may run here, even for a handle made with Init::Skip.
jfieldID Class::field(const char* name, const char* sig, bool isStatic) const {
  if (ref_ == nullptr || jni() == nullptr) return nullptr;
  jfieldID id = isStatic ? jni()->GetStaticFieldID(ref_, name, sig) : jni()->GetFieldID(ref_, name, sig);
  if (id == nullptr) clearPending(jni());
  return id;
}

jmethodID Class::method(const char* name, const char* sig, bool isStatic) const {
  if (ref_ == nullptr || jni() == nullptr) return nullptr;
  jmethodID id = isStatic ? jni()->GetStaticMethodID(ref_, name, sig) : jni()->GetMethodID(ref_, name, sig);
  if (id == nullptr) clearPending(jni());
  return id;
}

// A failed look-up does not stop here; the Field is built with a null ID.
Field Class::field(const std::string& name, const std::string& sig) {
  return Field(*this, field(name.c_str(), sig.c_str(), false), false, ownsGlobal());
}

Field Class::staticField(const std::string& name, const std::string& sig) {
  return Field(*this, field(name.c_str(), sig.c_str(), true), true, ownsGlobal());
}

Method Class::method(const std::string& name, const std::string& sig) {
  return Method(*this, method(name.c_str(), sig.c_str(), false), false, ownsGlobal());
}

Method Class::staticMethod(const std::string& name, const std::string& sig) {
  return Method(*this, method(name.c_str(), sig.c_str(), true), true, ownsGlobal());
}

bool Class::retransform() {
  if (ref_ == nullptr || jvmti() == nullptr) return false;
  // Takes an array of classes, so the address of ref_ serves as an array of one.
  jvmtiError err = jvmti()->RetransformClasses(1, &ref_);
  // Also on failure: some of the class may have changed.
  ThrowReportEpoch::advance();
  ctx_->setErrorCode(err);
  return err == JVMTI_ERROR_NONE;
}

bool Class::initialize(Context* ctx) {
  using Classes::__ClassUtil;
  if (__ClassUtil::_initialized) return true;
  bool ok = false;
  // A global reference is needed because the handle outlives the native call that creates it.
  if (__ClassUtil::type == nullptr) __ClassUtil::type = new Class(ctx, "com/dunmere/lorvik/agent/a/CU", true);
  if (*__ClassUtil::type != Null) {
    if (__ClassUtil::methods.empty()) {
      // The position in the vector must match kCodeSource, which is 0, since location() indexes by
      // it.
      __ClassUtil::methods.push_back(new StaticTypeMethod<String>(
          *__ClassUtil::type, "a", "(Ljava/lang/String;Ljava/lang/ClassLoader;)Ljava/lang/String;"));
    }
    ok = *__ClassUtil::methods[__ClassUtil::kCodeSource] != Null;
  }
  // The context belongs to the caller of this function, so the static handles must not keep it;
  // location() passes its own context with each call.
  __ClassUtil::type->revokeContext();
  for (Method* m : __ClassUtil::methods) m->revokeContext();
  // Set last, so code that sees the flag true finds the type and the method list already filled.
  __ClassUtil::_initialized = ok;
  return ok;
}

// The array was allocated by JVMTI and must go back through the same interface, so nothing can be
// freed without an owner.
void Class::purge(Class* owner, jfieldID* ids, int) {
  if (owner != nullptr) JvmtiMemory<jfieldID>(owner->jvmti(), ids).reset();
}

void Class::purge(Class* owner, jmethodID* ids, int) {
  if (owner != nullptr) JvmtiMemory<jmethodID>(owner->jvmti(), ids).reset();
}

// Builds the object in memory the list already has. With no owner or no ID an empty Field is still
// constructed, so the place holds a real object.
void Class::createAt(Class* owner, void* place, int, jfieldID* id) {
  if (owner == nullptr || id == nullptr)
    new (place) Field(owner != nullptr ? owner->ctx_ : nullptr);
  else
    new (place) Field(*owner, *id);
}

void Class::createAt(Class* owner, void* place, int, jmethodID* id) {
  if (owner == nullptr || id == nullptr)
    new (place) Method(owner != nullptr ? owner->ctx_ : nullptr, static_cast<jmethodID>(nullptr));
  else
    new (place) Method(*owner, *id);
}

// A list whose items were swapped out is empty, so each handle is deleted by its last owner alone.
_::ClassList::~ClassList() {
  for (Class* c : items_) delete c;
}

// Compares with each element in turn, so the cost grows with the size of the set. Without a JNI
// environment duplicates cannot be detected and cls is added.
bool Set<Class>::insert(Class* cls) {
  if (cls == nullptr || *cls == Null) return false;
  JNIEnv* env = cls->context() != nullptr ? cls->context()->jni() : nullptr;
  for (Class* c : items_) {
    if (env != nullptr && env->IsSameObject(c->reference(), cls->reference()) == JNI_TRUE) return false;
  }
  items_.push_back(cls);
  return true;
}

// Returns true even when no new reference could be made; the element added is then equal to Null.
bool Vector<Class>::insert(const Class& cls) {
  items_.push_back(new Class(cls));
  return true;
}

}  // namespace Zor
