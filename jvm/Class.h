#pragma once

// The layer's handle of one Java class: one JNI class reference (owned local,
// owned global, or viewed) and the facts the agent asks about the class, each
// fetched from the JVM at most once per handle. The class-load pipeline and
// the encoders ask a class for its name and loader many times per callback.
//
// Class handles are made on the stack of one callback and used by its thread
// only; handles kept in statics hold global references and have their
// context revoked once bound.

#include "jvm/Handles.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Published.h"
#include "jvm/Storage.h"
#include "jvm/VmObjArray.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ZizoDude {
class GrowablePointersArray;
}

namespace Zor {

class Field;
class Loader;
class Method;

class Class {
 public:
  using FieldList = VmObjArray<jfieldID, Field, Class>;
  using MethodList = VmObjArray<jmethodID, Method, Class>;

  // The raw constant pool (JVMTI GetConstantPool), freed with the handle.
  class ConstPool {
   public:
    ConstPool(Context* ctx, unsigned char* bytes, int byteCount, int count);
    ConstPool(const ConstPool&) = delete;
    ConstPool& operator=(const ConstPool&) = delete;
    ~ConstPool();
    bool operator==(const _::BaseNull&) const { return !bytes_; }
    bool operator!=(const _::BaseNull&) const { return static_cast<bool>(bytes_); }
    const unsigned char* bytes() const { return bytes_.get(); }
    int byteCount() const { return byteCount_; }
    // The class file's constant_pool_count.
    int count() const { return count_; }

    static ConstPool invalid;

   private:
    JvmtiMemory<unsigned char> bytes_;
    int byteCount_;
    int count_;
  };

  explicit Class(Context* ctx);
  // Owns ref as a local reference only when own is true and the context has
  // a JNI environment; otherwise a view.
  Class(Context* ctx, jclass ref, bool own);
  // JNI FindClass(name) (internal name, arrays in descriptor form); with
  // global the handle owns a global reference instead of the local one.
  Class(Context* ctx, const std::string& name, bool global);
  // How a class found by name is left: JNI FindClass also runs its static
  // initializer; Class.forName(name, false, null) only loads it (boot
  // loader classes only).
  enum class Init { Run, Skip };
  Class(Context* ctx, const std::string& name, bool global, Init init);
  Class(Context* ctx, const Shared<Class>& shared);
  Class(const Class& other);
  Class(Returnable<Class> r);
  Class(Castable<Class> view);
  Class& operator=(const Class&) = delete;
  ~Class();

  // The JVM type signature ("Ljava/lang/String;", "[I"); null when unavailable.
  const char* name();
  // toInternalName of the signature; empty when unavailable.
  const std::string& internalName();
  const std::string& storageClassName() { return internalName(); }
  // The code-source location from the agent's Java side; empty when unknown.
  const std::string& location();
  // The defining loader; a handle equal to Null for the bootstrap loader,
  // Loader::invalid when the JVM could not say.
  Loader& loader();
  const char* sourceFileName();
  const char* sourceFilePath() const { return nullptr; }
  int modifiers();
  // JVMTI class status bits, asked every time; -1 on failure.
  int status();
  bool isArray();
  // The superclass; Class::invalid for Object, interfaces and on failure.
  Class& super();
  FieldList& fields();
  MethodList& methods();
  ConstPool& constPool();

  bool operator==(const Class& other) const;
  bool operator==(const Shared<Class>& other) const;
  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  // True when other is this class or one of its subtypes.
  bool assignableFrom(Class& other) const;
  // The mirror's address at this moment (it may move): read from the JNI
  // handle's slot, never from the object.
  void* key() const;
  int64_t uniqueKey() const { return Object::calcUniqueKey(ctx_, ref_); }
  jclass localRef(Context* ctx) const;
  Shared<Class> makeSharable() const { return Shared<Class>::create(ctx_, ref_); }
  operator Classable() const { return Classable(ctx_, ref_); }
  void revokeContext() { ctx_ = nullptr; }

  // Member look-ups; null with the exception cleared when absent.
  jfieldID field(const char* name, const char* sig, bool isStatic) const;
  jmethodID method(const char* name, const char* sig, bool isStatic) const;
  Field field(const std::string& name, const std::string& sig);
  Field staticField(const std::string& name, const std::string& sig);
  Method method(const std::string& name, const std::string& sig);
  Method staticMethod(const std::string& name, const std::string& sig);

  // JVMTI RetransformClasses of this class; the error stays in the context.
  bool retransform();

  // ---- Native storage ----
  // One reference to the class's block, or the claim to create it; empty
  // when the class has no storage.
  LocalStorageProxy storage();
  // The same without assigning a slot; until storage() ran on this handle
  // every call looks again, so storage made meanwhile by others is found.
  LocalStorageProxy constStorage();
  LocalStorageProxy classStorage(Storage&, std::string&) { return LocalStorageProxy(); }
  // Detaches the class's block from its slot: out when it held one.
  Storage* getStorageForPurging(Storage& out);
  static Storage* getStorageForPurging(int slotValue, Storage& out);
  static std::string storageKey(Class& cls);
  static std::string storageKey(Storage& s);
  // Classes have no byte-string keys.
  static int storageKey(Class&, unsigned char**, int*) { return -1; }
  static int storageKey(Storage&, unsigned char**, int*) { return -1; }
  static void registerStorageKeyFunc(std::string (*func)(Class&, void*)) { storageKeyFunc = func; }
  static void registerStoragePurgedCallback(void (*func)(void*)) { purgedFunc = func; }
  static void registerStoragePurgingCallback(void (*func)(void*)) { purgingFunc = func; }
  static void registerStorageKeyDataFunc(int (*)(Class&, void*, unsigned char**, int*)) {}
  static void registerStorageNamedKeyDataFunc(int (*)(const std::string&, int, unsigned char**, int*)) {}
  // The slot array of class storage blocks.
  static ZizoDude::GrowablePointersArray cache;
  static std::string (*storageKeyFunc)(Class&, void*);
  static void (*purgedFunc)(void*);
  static void (*purgingFunc)(void*);

  Context* context() const { return ctx_; }
  jclass reference() const { return ref_; }
  bool ownsGlobal() const { return (flags_ & kOwnsGlobal) != 0; }

  // "Ljava/lang/String;" gives "java/lang/String"; anything else is kept.
  static std::string toInternalName(const std::string& sig);
  // Binds the agent's Java class that answers code-source locations.
  static bool initialize(Context* ctx);

  // List hooks (see VmObjArray).
  static void purge(Class* owner, jfieldID* ids, int count);
  static void purge(Class* owner, jmethodID* ids, int count);
  static void createAt(Class* owner, void* place, int index, jfieldID* id);
  static void createAt(Class* owner, void* place, int index, jmethodID* id);

  static Class invalid;

 private:
  // Takes a local reference the JVM returned: kept, or swapped for a global.
  void adopt(jclass found, bool global);
  enum : uint64_t {
    kOwnsLocal = 1ull << 0,
    kOwnsGlobal = 1ull << 1,
    kSignatureTried = 1ull << 2,
    kSignatureValid = 1ull << 3,
    kInternalTried = 1ull << 4,
    kInternalValid = 1ull << 5,
    kModifiersTried = 1ull << 6,
    kModifiersValid = 1ull << 7,
    kSuperTried = 1ull << 8,
    kSuperValid = 1ull << 9,
    kLoaderTried = 1ull << 10,
    kLoaderValid = 1ull << 11,
    kPoolTried = 1ull << 12,
    kPoolValid = 1ull << 13,
    kFieldsTried = 1ull << 14,
    kFieldsValid = 1ull << 15,
    kMethodsTried = 1ull << 16,
    kMethodsValid = 1ull << 17,
    kSourceTried = 1ull << 18,
    kSourceValid = 1ull << 19,
    kStorageTried = 1ull << 20,
    kStorageValid = 1ull << 21,
    kConstStorageTried = 1ull << 22,
    kConstStorageValid = 1ull << 23,
    kLocationTried = 1ull << 24,
    kLocationValid = 1ull << 25,
  };
  bool has(uint64_t bits) const { return (flags_ & bits) == bits; }
  // True the first time a property is asked for (and marks it tried).
  bool firstTry(uint64_t tried);
  void settle(uint64_t valid, bool ok);
  jvmtiEnv* jvmti() const { return ctx_ != nullptr ? ctx_->jvmti() : nullptr; }
  JNIEnv* jni() const { return ctx_ != nullptr ? ctx_->jni() : nullptr; }

  uint64_t flags_;
  Context* ctx_;
  jclass ref_;
  JvmtiString signature_;
  std::string internalName_;
  std::string location_;
  JvmtiString sourceFile_;
  int32_t modifiers_;
  Class* super_;
  Loader* loader_;
  ConstPool* pool_;
  FieldList* fields_;
  MethodList* methods_;
  // Where this class's block is; both storage views share it.
  Storage storage_;
};

// Owning containers of class handles, moved (not copied) between owners.
template <class T>
class Proxy {
 public:
  explicit Proxy(std::vector<T*>& items) { items_.swap(items); }
  std::vector<T*>& items() { return items_; }

 private:
  std::vector<T*> items_;
};

template <class T>
class Set;
template <class T>
class Vector;

namespace _ {

// The owning list of class handles that Set and Vector share; moved, never
// copied, and every element destroyed with it.
class ClassList {
 public:
  ClassList() {}
  ClassList(ClassList& other) { items_.swap(other.items_); }
  ClassList(Proxy<Class> proxy) { items_.swap(proxy.items()); }
  ClassList& operator=(const ClassList&) = delete;
  ~ClassList();
  operator Proxy<Class>() { return Proxy<Class>(items_); }
  std::vector<Class*>::iterator begin() { return items_.begin(); }
  std::vector<Class*>::iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 protected:
  std::vector<Class*> items_;
};

}  // namespace _

template <>
class Set<Class> : public _::ClassList {
 public:
  using ClassList::ClassList;
  // Takes cls unless it is invalid or already present; on false the caller
  // keeps it.
  bool insert(Class* cls);
};

template <>
class Vector<Class> : public _::ClassList {
 public:
  using ClassList::ClassList;
  // Appends a copy with its own local reference.
  bool insert(const Class& cls);
};

namespace Classes {

// The agent's com/dunmere/lorvik/agent/a/CU: position 0 is the static
// "a(Ljava/lang/String;Ljava/lang/ClassLoader;)Ljava/lang/String;", the
// code-source location of a class by internal name and loader.
struct __ClassUtil {
  enum MethodIndex : int { kCodeSource, kMethodCount };
  static Class* type;
  static std::vector<Method*> methods;
  static std::vector<Field*> fields;
  static PublishedFlag _initialized;
};

}  // namespace Classes

}  // namespace Zor
