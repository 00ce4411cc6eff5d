#pragma once

// The layer's handle of one Java method (a jmethodID) with its facts, each
// asked of the JVM at most once per handle, and the typed call wrappers
// through which native code calls Java. A typed call makes exactly one JNI
// call and leaves a Java exception pending for the caller to test or clear.

#include "jvm/Handles.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Published.h"
#include "jvm/Storage.h"
#include "jvm/VmObjArray.h"

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ZizoDude {
class GrowablePointersArray;
class LocalStorageMap;
}  // namespace ZizoDude

namespace Zor {

class Class;
class Local;
struct LocalVariableEntry;
class ExceptionHandler;
namespace VM {
class Chassis;
}

// A method held across native calls and threads: method ids stay valid on
// every thread until the class unloads, so no JVM reference is kept and the
// value copies freely (nothing to free).
class SharedMethod {
 public:
  explicit SharedMethod(jmethodID id) : id_(id) {}
  bool isValid() const { return id_ != nullptr; }
  jmethodID id() const { return id_; }

 private:
  jmethodID id_;
};

class Method {
 public:
  // The method's bytecode (JVMTI GetBytecodes), freed with its owner.
  class ByteCode {
   public:
    ByteCode(Context* ctx, int length, unsigned char* bytes);
    ByteCode(const ByteCode&) = delete;
    ByteCode& operator=(const ByteCode&) = delete;
    ~ByteCode();
    bool operator==(const _::BaseNull&) const { return !bytes_; }
    bool operator!=(const _::BaseNull&) const { return static_cast<bool>(bytes_); }
    int length() const { return length_; }
    const unsigned char* bytes() const { return bytes_.get(); }
    static ByteCode invalid;

   private:
    int length_;
    JvmtiMemory<unsigned char> bytes_;
  };

  Method(Context* ctx, jmethodID id);
  // The int is carried by stack frames and not used here.
  Method(Context* ctx, jmethodID id, int);
  // Borrows cls; the declaring class is still fetched on demand.
  Method(Class& cls, jmethodID id);
  // Borrows cls as the known declaring class; no context when noContext.
  Method(Class& cls, jmethodID id, bool isStatic, bool noContext);
  // Looks the method up by name in cls (null id when absent).
  Method(Class& cls, const char* name, const char* desc, bool isStatic);
  Method(Context* ctx, const SharedMethod& shared);
  // Same id, static flag and (borrowed) class pointer; caches start empty.
  Method(const Method& other);
  Method& operator=(const Method&) = delete;
  ~Method();

  // Name and descriptor come from one GetMethodName call; null when unavailable.
  const char* name();
  const char* desc();
  int modifiers();
  Class& declaringClass();
  ByteCode& byteCode();
  ByteCode& origByteCode() { return ByteCode::invalid; }
  // True when the JVM says so and also when it could not say.
  bool isNative();
  bool isObsolete();
  bool isSynthetic();
  // Whether the method's line-number table has this line.
  bool hasLineNumber(int line);
  // The local-variable table (JVMTI GetLocalVariableTable), asked once and
  // freed with the handle; its invalid instance when the JVM gave none (a
  // class compiled without -g, a native or abstract method).
  VmObjArray<LocalVariableEntry, Local, Method>& locals();
  // 0 once the table was fetched, -1 before and when it could not be.
  int numOfSyntethicLocals() const { return (flags_ & kLocalsValid) != 0 ? 0 : -1; }
  // False for the four reduced-instrumentation locals errors: 13 to 16 when
  // converted to the layer's codes, 201 to 204 raw.
  static bool shouldHaveLocals(int code, bool converted);
  // This method's zero-based frame index (frame id - 1), -1 when it has
  // none; always -1 outside experimental mode. Waits while the frame id is
  // being allocated.
  int frameIndex();
  // Whether the method has a frame index whose locals are fully instrumented.
  bool hasValidFrame();
  // Table hooks (see VmObjArray): the table frees the entries' strings and
  // the method's JVMTI buffer; element handles own nothing.
  static void purge(Method* owner, LocalVariableEntry* entries, int count);
  static void createAt(Method* owner, void* place, int index, LocalVariableEntry* entry);

  // The HotSpot Method* the id refers to: a map key for method caches.
  void* key() const { return id_ != nullptr ? *reinterpret_cast<void* const*>(id_) : nullptr; }

  bool operator==(const Method& other) const { return id_ == other.id_; }
  bool operator==(const _::BaseNull&) const { return id_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return id_ != nullptr; }
  SharedMethod makeSharable() const { return SharedMethod(id_); }

  Context* context() const { return ctx_; }
  jmethodID id() const { return id_; }
  bool isStatic() const { return static_; }
  // For methods kept in statics after start-up: later calls pass their own context.
  void revokeContext() { ctx_ = nullptr; }

  // ---- Exception table, read from HotSpot's method metadata ----
  // Entries of 8 bytes (start, end, handler, catch-type index from the
  // least significant end), in class-file order.
  using ExceptionTable = VmObjArray<long long, ExceptionHandler, Method>;
  // The invalid table when the offsets are unknown or the method has none.
  ExceptionTable& exHandlers();
  static void purge(Method* owner, long long* entries, int count);
  static void createAt(Method* owner, void* place, int index, long long* entry);
  // A copy of the method's table, or null; count gets the number of entries.
  static long long* readExceptionTable(jmethodID id, int* count);

  // ---- Native storage ----
  LocalStorageProxy storage();
  LocalStorageProxy constStorage();
  // The method's block when it already has one; never gives the method a
  // word or a block, never resets its class's words, asks the JVM nothing.
  LocalStorageProxy existingStorage();
  // Resets the method words of the declaring class once, before its first
  // method block; false when the class has no storage.
  bool resetMethodsCaches(bool readOnly);
  static Storage* getStorageForPurging(int value, Storage& storage);
  static void registerStoragePurgingCallback(void (*func)(void*)) { purgingFunc = func; }
  static void registerStoragePurgedCallback(void (*func)(void*)) { purgedFunc = func; }
  static void registerStorageKeyFunc(std::string (*func)(Method&, void*)) { storageKeyFunc = func; }
  static void registerCreateHeadStorageFunc(void (*func)(Method&)) { createHeadStorageFunc = func; }
  static ZizoDude::GrowablePointersArray cache;
  static void (*purgingFunc)(void*);
  static void (*purgedFunc)(void*);
  static std::string (*storageKeyFunc)(Method&, void*);
  static void (*createHeadStorageFunc)(Method&);

  // Start-up step of the layer's tools: the offsets of the exception table
  // in HotSpot's method metadata, from the VMStructs reader.
  static bool initialize();
  static bool initialize(const VM::Chassis& chassis);
  static bool initialized() { return _initialized; }
  static long long constMethodPtrFieldOffset;
  static long long exceptionTableFieldOffset;
  static long long emptyIntArrayOffset;
  static long long constMethodSizeFieldOffset;
  static long long constMethodFlagsFieldOffset;
  static int constMethodFlagsFieldSize;
  // The size of HotSpot's ConstMethod header: tables lie after it.
  static int constMethodHeaderSize;
  static int enumHAS_EXCEPTION_TABLE;
  static int enumHAS_CHECKED_EXCEPTIONS;
  static int enumHAS_METHOD_PARAMS;
  static int enumHAS_METHOD_ANNOTATIONS;
  static int enumHAS_PARAM_ANNOTATIONS;
  static int enumHAS_DEFAULT_ANNOTATIONS;
  static int enumHAS_TYPE_ANNOTATIONS;
  static int enumHAS_GENERIC_SIGNATURE;
  // The table of local-variable tables, made when experimental mode starts:
  // one slot per frame id at index frame id - 1, whose low 32 bits hold the
  // method's locals-table code (0 for fully instrumented locals).
  static ZizoDude::GrowablePointersArray* localTables;

  // ---- Frame ids (small integers from 1, one per instrumented method) ----
  // The 64-bit key of a method: methodKey (class.name descriptor) + "#" +
  // loader id, hashed.
  static long long convertToFrameIndexKey(int loaderId, const std::string& methodKey);
  // The key's frame id, allocated on first request. Waits while another
  // thread allocates it. 0 when no slot could be added for it (out of
  // memory, or experimental mode never started): the cell is set back to 0,
  // so waiters stop and a later request tries again.
  static int generateFrameIndex(long long key);
  // The zero-based frame index of a method key, -1 when it has none; waits
  // while its frame id is being allocated.
  static int frameIndexForKey(long long key);
  // Threads now waiting for a frame id that another thread allocates.
  static int frameIdWaiters();
  static void addLocalsTable(int frameId, int code);
  // Forgets the frame ids of an instrumentation attempt that was undone.
  static void revertFrameIds(const std::vector<long long>& keys);
  // Records a frame id known from elsewhere and grows the table of locals
  // codes to frameId + 1 slots.
  static void registerFrameIndexHelper(long long frameId, int loaderId, const std::string& methodKey);
  // 200 without a slot for the index, else the slot's code translated.
  static int localsErrorCode(int frameIndex);
  static Method invalid;
  static PublishedFlag _initialized;

 protected:
  enum : uint32_t {
    kOwnsClass = 1u << 0,
    kNameTried = 1u << 1 | 1u << 3,
    kNameValid = 1u << 2 | 1u << 4,
    kModifiersTried = 1u << 5,
    kModifiersValid = 1u << 6,
    kClassTried = 1u << 7,
    kClassValid = 1u << 8,
    kByteCodeTried = 1u << 13,
    kByteCodeValid = 1u << 14,
    kLocalsTried = 1u << 9,
    kLocalsValid = 1u << 10,
    kExTableTried = 1u << 11,
    kExTableValid = 1u << 12,
    kStorageTried = 1u << 15,
    kStorageValid = 1u << 16,
    kConstStorageTried = 1u << 17,
    kConstStorageValid = 1u << 18,
  };
  // A wrapper's copy of a bound method: no caches, class borrowed.
  void adopt(const Method& bound);
  // Fetches the declaring class now and owns it.
  void ownDeclaringClass();
  jvmtiEnv* jvmti() const { return ctx_ != nullptr ? ctx_->jvmti() : nullptr; }
  void fetchName();
  bool checkJvmti(jvmtiError err, jboolean answer);
  void releaseLocals();
  // Whether this method's (validated) word may take a block: the class's
  // method words are reset first when no method of it has had one yet.
  bool classReadyFor(const StorageWord& word, bool readOnly);

  uint32_t flags_;
  Context* ctx_;
  Class* class_;
  jmethodID id_;
  bool static_;
  // GetMethodName's two strings, given back with the handle (also after
  // revokeContext, which drops the context but not the environment).
  JvmtiString name_;
  JvmtiString desc_;
  int32_t modifiers_;
  ByteCode* byteCode_;
  VmObjArray<LocalVariableEntry, Local, Method>* locals_;
  // The array JVMTI returned, given back when the table goes.
  JvmtiMemory<jvmtiLocalVariableEntry> localsBuffer_;
  std::unique_ptr<ExceptionTable> exTable_;
  // Where this method's block is; both storage views share it.
  Storage storage_;
};

// Method key -> frame-id cell: 0 none, -1 (all ones) being allocated, n > 0
// frame id n.
extern ZizoDude::LocalStorageMap methodsToFrames;

// Frame id for (loader id, method key); what the frame natives call.
int generateFrameIndex(int loaderId, const std::string& methodKey);
// The instrumentation engine reports how a method's locals were
// instrumented, right after it got the method's frame id.
void registerLocalsTable(int frameId, int code);
// Locals-table code -> the layer's error number: 0 -> 0, -1..-4 -> 201..204,
// anything else -> 255.
int translateLocalsErrorCodeToJVMTI(int code);

// The typed calls: one class per Java result type and call kind. Member
// calls take the receiver view and an unused pointer, then the Java
// arguments in descriptor order with JNI's variadic promotions.
namespace _ {

// Shared body of the wrappers: binding by name or from an existing method.
class BoundMethod : public Method {
 public:
  BoundMethod(Class& cls, const char* name, const char* desc, bool isStatic);
  BoundMethod(const Method& other);
  jclass classRef() const;
};

}  // namespace _

#define ZOR_TYPED_METHODS(Kind, Result, Jni)                                 \
  class Member##Kind##Method : public _::BoundMethod {                       \
   public:                                                                   \
    Member##Kind##Method(Class& cls, const char* name, const char* desc)     \
        : BoundMethod(cls, name, desc, false) {}                             \
    explicit Member##Kind##Method(const Method& m) : BoundMethod(m) {}       \
    /* A Classable receiver converts to Objectable: still a virtual call. */ \
    Result operator()(Objectable receiver, void* placeholder, ...);          \
  };                                                                         \
  class Static##Kind##Method : public _::BoundMethod {                       \
   public:                                                                   \
    Static##Kind##Method(Class& cls, const char* name, const char* desc)     \
        : BoundMethod(cls, name, desc, true) {}                              \
    explicit Static##Kind##Method(const Method& m) : BoundMethod(m) {}       \
    Result operator()(Context* ctx, ...);                                    \
  };

ZOR_TYPED_METHODS(Boolean, bool, Boolean)
ZOR_TYPED_METHODS(Byte, int, Byte)
ZOR_TYPED_METHODS(Short, jshort, Short)
ZOR_TYPED_METHODS(Char, jchar, Char)
ZOR_TYPED_METHODS(Int, jint, Int)
ZOR_TYPED_METHODS(Long, jlong, Long)
ZOR_TYPED_METHODS(Float, jfloat, Float)
ZOR_TYPED_METHODS(Double, jdouble, Double)
ZOR_TYPED_METHODS(Void, void, Void)
#undef ZOR_TYPED_METHODS

class MemberObjectMethod : public _::BoundMethod {
 public:
  MemberObjectMethod(Class& cls, const char* name, const char* desc) : BoundMethod(cls, name, desc, false) {}
  explicit MemberObjectMethod(const Method& m) : BoundMethod(m) {}
  // The raw call: a new local reference, or null.
  jobject exec(Context* ctx, void* object, va_list args);
};

class StaticObjectMethod : public _::BoundMethod {
 public:
  StaticObjectMethod(Class& cls, const char* name, const char* desc) : BoundMethod(cls, name, desc, true) {}
  explicit StaticObjectMethod(const Method& m) : BoundMethod(m) {}
  jobject exec(Context* ctx, va_list args);
};

// Object results as owned returnables of the result type.
template <class T>
class MemberTypeMethod : public MemberObjectMethod {
 public:
  using MemberObjectMethod::MemberObjectMethod;
  Returnable<T> operator()(Objectable receiver, void* placeholder, ...) {
    va_list args;
    va_start(args, placeholder);
    jobject result = exec(receiver.context(), receiver.reference(), args);
    va_end(args);
    return Returnable<T>(receiver.context(), result);
  }
};

template <class T>
class StaticTypeMethod : public StaticObjectMethod {
 public:
  using StaticObjectMethod::StaticObjectMethod;
  Returnable<T> operator()(Context* ctx, ...) {
    va_list args;
    va_start(args, ctx);
    jobject result = exec(ctx, args);
    va_end(args);
    return Returnable<T>(ctx, result);
  }
};

// A constructor ("<init>") called with JNI NewObjectV.
class InitMethod : public _::BoundMethod {
 public:
  InitMethod(Class& cls, const char* name, const char* desc) : BoundMethod(cls, name, desc, false) {}
  Returnable<Object> operator()(Context* ctx, ...);
};

}  // namespace Zor
