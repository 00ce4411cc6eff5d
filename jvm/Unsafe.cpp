#include "jvm/Unsafe.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Handles.h"
#include "jvm/Method.h"
#include "jvm/Thread.h"
#include "jvm/VMInstance.h"

namespace Zor {

namespace {

const char* const kSun = "sun/misc/Unsafe@a@";
const char* const kJdk = "jdk/internal/misc/Unsafe@a@";
const char* const kSunId = "sun/misc/Unsafe@m@";
const char* const kJdkId = "jdk/internal/misc/Unsafe@m@";

JNIEnv* envOf(const Object& obj) {
  return obj.context() != nullptr ? obj.context()->jni() : nullptr;
}

bool clearFailure(JNIEnv* jni) {
  if (jni->ExceptionCheck() != JNI_TRUE) return false;
  jni->ExceptionClear();
  return true;
}

// The static "theUnsafe" of one Unsafe class as a global reference; null
// when the class or the field is absent.
jobject unsafeInstance(JNIEnv* jni, const char* className, const char* sig) {
  jclass cls = jni->FindClass(className);
  if (cls == nullptr || clearFailure(jni)) return nullptr;
  jobject global = nullptr;
  jfieldID field = jni->GetStaticFieldID(cls, "theUnsafe", sig);
  if (field != nullptr && !clearFailure(jni)) {
    jobject local = jni->GetStaticObjectField(cls, field);
    if (local != nullptr && !clearFailure(jni)) {
      global = jni->NewGlobalRef(local);
      jni->DeleteLocalRef(local);
    }
  }
  clearFailure(jni);
  jni->DeleteLocalRef(cls);
  return global;
}

}  // namespace

bool Unsafe::_initialized = false;

Unsafe* Unsafe::instance() {
  // Never destroyed: natives may still be bound while the process exits.
  static Unsafe* unsafe = new Unsafe();
  return unsafe;
}

void Unsafe::addKey(const char* methodKey, const char* classKey, void* slot) {
  table_[methodKey][classKey] = slot;
}

Unsafe::Unsafe() {
  struct Row {
    const char* key;
    void* slot;
  };
  const Row both[] = {
      {"getObject(Ljava/lang/Object;J)Ljava/lang/Object;", &getObject_},
      {"getBoolean(Ljava/lang/Object;J)Z", &getBoolean_},
      {"getByte(Ljava/lang/Object;J)B", &getByte_},
      {"getChar(Ljava/lang/Object;J)C", &getChar_},
      {"getShort(Ljava/lang/Object;J)S", &getShort_},
      {"getInt(Ljava/lang/Object;J)I", &getInt_},
      {"getLong(Ljava/lang/Object;J)J", &getLong_},
      {"getFloat(Ljava/lang/Object;J)F", &getFloat_},
      {"getDouble(Ljava/lang/Object;J)D", &getDouble_},
      {"putByte(Ljava/lang/Object;JB)V", &putByte_},
      {"putShort(Ljava/lang/Object;JS)V", &putShort_},
      {"putInt(Ljava/lang/Object;JI)V", &putInt_},
      {"putLong(Ljava/lang/Object;JJ)V", &putLong_},
      {"putBoolean(Ljava/lang/Object;JZ)V", &putBoolean_},
  };
  for (const Row& row : both) {
    addKey(row.key, kSun, row.slot);
    addKey(row.key, kJdk, row.slot);
  }
  addKey("getReference(Ljava/lang/Object;J)Ljava/lang/Object;", kJdk, &getObject_);
  // The class storage word is changed by compare-and-swap; these three are
  // natives of jdk.internal.misc.Unsafe on 17 and 25.
  addKey("getIntVolatile(Ljava/lang/Object;J)I", kJdk, &getIntVolatile_);
  addKey("compareAndSetInt(Ljava/lang/Object;JII)Z", kJdk, &compareAndSetInt_);
  addKey("putIntVolatile(Ljava/lang/Object;JI)V", kJdk, &putIntVolatile_);
  addKey("allocateMemory(J)J", kSun, &allocateMemory_);
  addKey("reallocateMemory(JJ)J", kSun, &reallocateMemory_);
  // Since JDK 9 the allocation natives are these private ones.
  addKey("allocateMemory0(J)J", kJdk, &allocateMemory_);
  addKey("reallocateMemory0(JJ)J", kJdk, &reallocateMemory_);
  addKey("objectFieldOffset(Ljava/lang/reflect/Field;)J", kSunId, &objectFieldOffset_);
  addKey("objectFieldOffset0(Ljava/lang/reflect/Field;)J", kJdkId, &objectFieldOffset_);
  addKey("arrayIndexScale(Ljava/lang/Class;)I", kSunId, &arrayIndexScale_);
  addKey("arrayIndexScale0(Ljava/lang/Class;)I", kJdkId, &arrayIndexScale_);
  addKey("arrayBaseOffset(Ljava/lang/Class;)I", kSunId, &arrayBaseOffset_);
  addKey("arrayBaseOffset0(Ljava/lang/Class;)I", kJdkId, &arrayBaseOffset_);
}

void Unsafe::onNativeMethodBind(Method& method, void* address) {
  VM::Phase phase = VM::Instance::inst()->phase();
  if (phase.isStart() || phase.isLive()) {
    registerNativeMethod(method, address);
    return;
  }
  // JNI cannot be used yet: the class name is read once the VM is live.
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.emplace_back(method.makeSharable(), address);
}

size_t Unsafe::pendingBinds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool Unsafe::registerNativeMethod(Method& method, void* address) {
  Class& cls = method.declaringClass();
  if (cls == Null) return false;
  const std::string& name = cls.internalName();
  if (name.empty() || method.name() == nullptr || method.desc() == nullptr) return false;
  auto entry = table_.find(std::string(method.name()) + method.desc());
  if (entry == table_.end()) return false;
  auto byAddress = entry->second.find(name + "@a@");
  if (byAddress != entry->second.end()) *static_cast<void**>(byAddress->second) = address;
  auto byId = entry->second.find(name + "@m@");
  if (byId != entry->second.end()) *static_cast<jmethodID*>(byId->second) = method.id();
  return true;
}

void Unsafe::lateNativeMethodsRegistration(Context* ctx) {
  std::vector<std::pair<SharedMethod*, void*>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& bind : pending) {
    Method method(ctx, bind.first);
    delete bind.first;
    if (method != Null) registerNativeMethod(method, bind.second);
  }
}

bool Unsafe::initialize(Context* ctx) {
  Unsafe* self = instance();
  self->lateNativeMethodsRegistration(ctx);
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  if (jni == nullptr) return _initialized = false;
  if (self->theUnsafe_ == nullptr) {
    // The natives of JDK 9 and later are jdk.internal.misc.Unsafe's; JNI
    // reads its static field although the package is not exported.
    self->theUnsafe_ = unsafeInstance(jni, "jdk/internal/misc/Unsafe", "Ljdk/internal/misc/Unsafe;");
    if (self->theUnsafe_ == nullptr)
      self->theUnsafe_ = unsafeInstance(jni, "sun/misc/Unsafe", "Lsun/misc/Unsafe;");
  }
  return _initialized = self->theUnsafe_ != nullptr;
}

bool Unsafe::getBoolean(const Object& obj, long long offset) {
  return getBoolean_(envOf(obj), obj.reference(), obj.reference(), offset) == 1;
}
int8_t Unsafe::getByte(const Object& obj, long long offset) {
  return getByte_(envOf(obj), obj.reference(), obj.reference(), offset);
}
uint16_t Unsafe::getChar(const Object& obj, long long offset) {
  return getChar_(envOf(obj), obj.reference(), obj.reference(), offset);
}
int16_t Unsafe::getShort(const Object& obj, long long offset) {
  return getShort_(envOf(obj), obj.reference(), obj.reference(), offset);
}
int32_t Unsafe::getInt(const Object& obj, long long offset) {
  return getInt_(envOf(obj), obj.reference(), obj.reference(), offset);
}
int64_t Unsafe::getLong(const Object& obj, long long offset) {
  return getLong_(envOf(obj), obj.reference(), obj.reference(), offset);
}
float Unsafe::getFloat(const Object& obj, long long offset) {
  return getFloat_(envOf(obj), obj.reference(), obj.reference(), offset);
}
double Unsafe::getDouble(const Object& obj, long long offset) {
  return getDouble_(envOf(obj), obj.reference(), obj.reference(), offset);
}
Returnable<Object> Unsafe::getObject(const Object& obj, long long offset, const ExtraData&) {
  return Returnable<Object>(obj.context(), getObject_(envOf(obj), obj.reference(), obj.reference(), offset));
}

jobject Unsafe::getObject(Context* ctx, jobject obj, long long offset) {
  return getObject_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset);
}
int32_t Unsafe::getInt(Context* ctx, jobject obj, long long offset) {
  return getInt_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset);
}
bool Unsafe::getBoolean(Context* ctx, jobject obj, long long offset) {
  return getBoolean_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset) == 1;
}

int32_t Unsafe::getIntVolatile(Context* ctx, jobject obj, long long offset) {
  return getIntVolatile_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset);
}
bool Unsafe::compareAndSetInt(Context* ctx, jobject obj, long long offset, int32_t expected, int32_t value) {
  return compareAndSetInt_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset, expected, value) == JNI_TRUE;
}
void Unsafe::putIntVolatile(Context* ctx, jobject obj, long long offset, int32_t value) {
  putIntVolatile_(ctx != nullptr ? ctx->jni() : nullptr, obj, obj, offset, value);
}

void Unsafe::putByte(const Object& obj, long long offset, int8_t value) {
  putByte_(envOf(obj), obj.reference(), obj.reference(), offset, value);
}
void Unsafe::putShort(const Object& obj, long long offset, int16_t value) {
  putShort_(envOf(obj), obj.reference(), obj.reference(), offset, value);
}
void Unsafe::putInt(const Object& obj, long long offset, int32_t value) {
  putInt_(envOf(obj), obj.reference(), obj.reference(), offset, value);
}
void Unsafe::putLong(const Object& obj, long long offset, int64_t value) {
  putLong_(envOf(obj), obj.reference(), obj.reference(), offset, value);
}
void Unsafe::putBoolean(const Object& obj, long long offset, bool value) {
  putBoolean_(envOf(obj), obj.reference(), obj.reference(), offset, value ? JNI_TRUE : JNI_FALSE);
}

int64_t Unsafe::allocateMemory(Thread& thread, long long size) {
  JNIEnv* jni = thread.context() != nullptr ? thread.context()->jni() : nullptr;
  return allocateMemory_(jni, thread.reference(), size);
}

int64_t Unsafe::reallocateMemory(Thread& thread, long long address, long long size) {
  JNIEnv* jni = thread.context() != nullptr ? thread.context()->jni() : nullptr;
  return reallocateMemory_(jni, thread.reference(), address, size);
}

int64_t Unsafe::objectFieldOffset(const Class& owner, const Object& reflectedField) {
  JNIEnv* jni = owner.context() != nullptr ? owner.context()->jni() : nullptr;
  if (objectFieldOffset_ == nullptr || theUnsafe_ == nullptr || jni == nullptr || reflectedField == Null)
    return -1;
  jlong offset = jni->CallLongMethod(theUnsafe_, objectFieldOffset_, reflectedField.reference());
  // The exception stays pending for the caller's error test.
  return jni->ExceptionCheck() == JNI_TRUE ? -1 : offset;
}

int Unsafe::callIntQuery(jmethodID id, const Class& arrayClass) {
  JNIEnv* jni = arrayClass.context() != nullptr ? arrayClass.context()->jni() : nullptr;
  if (id == nullptr || theUnsafe_ == nullptr || jni == nullptr || arrayClass.reference() == nullptr)
    return -1;
  jint value = jni->CallIntMethod(theUnsafe_, id, arrayClass.reference());
  return jni->ExceptionCheck() == JNI_TRUE ? -1 : value;
}

int Unsafe::arrayBaseOffset(const Class& arrayClass) {
  return callIntQuery(arrayBaseOffset_, arrayClass);
}
int Unsafe::arrayIndexScale(const Class& arrayClass) {
  return callIntQuery(arrayIndexScale_, arrayClass);
}

}  // namespace Zor
