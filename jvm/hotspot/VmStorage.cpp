#include "jvm/hotspot/VmStorage.h"

#include "jvm/Class.h"
#include "jvm/Field.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/TimeDebugger.h"
#include "jvm/Unsafe.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"

#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <utility>

namespace Zor {

namespace Classes {
Class* __Class2::type = nullptr;
std::vector<Field*> __Class2::fields;
PublishedFlag __Class2::_initialized{false};
}  // namespace Classes

SimpleGrowablePointersArray VmStorage::cache;
ZizoDude::LockFreeRWLock VmStorage::addLock_;
ZizoDude::LocalStorageMap VmStorage::methodWords_;
SimpleGrowablePointersArray VmStorage::methodIds_;
std::atomic<MethodInitRecords*> VmStorage::head_{nullptr};

namespace {

// HotSpot metadata lives in user space above the first page, 8-byte aligned;
// a jmethodID of an unloaded class refers to a small marker value instead.
bool plausibleMetadata(uintptr_t address) {
  return address >= 4096 && (address & 7) == 0;
}

// The mirrors of the primitive types have no class metadata, so the JVM's
// list of loaded classes never names them; their words are read here.
void primitiveWords(Context* ctx, VmStorage& storage, std::set<int>& live) {
  static const char* const kBoxes[] = {"java/lang/Boolean", "java/lang/Byte",    "java/lang/Character",
                                       "java/lang/Short",   "java/lang/Integer", "java/lang/Long",
                                       "java/lang/Float",   "java/lang/Double",  "java/lang/Void"};
  JNIEnv* jni = ctx->jni();
  if (jni == nullptr) return;
  for (const char* name : kBoxes) {
    jclass box = jni->FindClass(name);
    jfieldID type = box != nullptr ? jni->GetStaticFieldID(box, "TYPE", "Ljava/lang/Class;") : nullptr;
    jobject primitive = type != nullptr ? jni->GetStaticObjectField(box, type) : nullptr;
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (primitive != nullptr) {
      Class cls(ctx, static_cast<jclass>(primitive), true);
      StorageWord word = storage.storage(cls);
      int32_t w = word != Null ? word.load() : 0;
      if (w > 0) live.erase(w - 1);
    }
    if (box != nullptr) jni->DeleteLocalRef(box);
  }
}

// Per thread, the positive words it validated last: 256 sets of two
// entries (8 KiB), the set picked by the jmethodID's hash. A throw report
// looks up the method of every frame of its stack (a hundred or more in a
// compiler) and the same methods come back throw after throw: the side
// table's look-up under its lock cost more than all the rest of the search.
// Only values are kept, no reference to a block, so an entry needs no
// release and keeps nothing alive; made on the thread's first look-up,
// freed when the thread ends.
struct WordMemo {
  static constexpr int kSetBits = 8;
  struct Entry {
    jmethodID id;
    int32_t word;
  };
  // Two entries a set, the one found or kept last first.
  Entry entries[2 << kSetBits] = {};

  Entry* set(jmethodID id) {
    const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id)) >> 3) * 0x9E3779B97F4A7C15ull;
    return &entries[2 * (h >> (64 - kSetBits))];
  }
  // The kept word of id, 0 when none.
  int32_t find(jmethodID id) {
    Entry* e = set(id);
    if (e[0].id == id) return e[0].word;
    if (e[1].id != id) return 0;
    std::swap(e[0], e[1]);
    return e[0].word;
  }
  void keep(jmethodID id, int32_t word) {
    Entry* e = set(id);
    if (e[0].id != id) e[1] = e[0];
    e[0] = Entry{id, word};
  }
};

thread_local std::unique_ptr<WordMemo> wordMemo;

}  // namespace

// ----------------------------------------------------------------- placing

bool VmStorage::initialize(Context* ctx) {
  bool cls = initCLS(ctx);
  bool mls = initMLS();
  return cls && mls;
}

bool VmStorage::initCLS(Context* ctx) {
  using Classes::__Class2;
  VM::Instance* vm = VM::Instance::inst();
  if (placed()) return true;
  if (__Class2::type == nullptr) __Class2::type = new Class(ctx, "java/lang/Class", true);
  jfieldID id = *__Class2::type != Null ? __Class2::type->field("idx$", "I", false) : nullptr;
  __Class2::_initialized = id != nullptr;
  if (!__Class2::_initialized) {
    __Class2::type->revokeContext();
    vm->zorError("VM: native storage needs the int field idx$ of java.lang.Class; it is missing", false);
    return false;
  }
  // The word is changed only by compare-and-swap through the JVM's Unsafe
  // natives; an uncaptured one would answer -1 ("being assigned") for ever.
  if (!Unsafe::instance()->orderedIntCaptured()) {
    __Class2::type->revokeContext();
    vm->zorError(
        "VM: native storage needs the Unsafe natives getIntVolatile, compareAndSetInt, putIntVolatile",
        false);
    return false;
  }
  if (__Class2::fields.empty()) __Class2::fields.push_back(new Field(*__Class2::type, id, false, false));
  long long offset = __Class2::fields[__Class2::kIdx]->offset();
  __Class2::type->revokeContext();
  if (offset <= 0) {
    vm->zorError("VM: native storage: no offset for java.lang.Class.idx$", false);
    return false;
  }
  classFieldOffset_ = offset;
  return true;
}

bool VmStorage::initMLS() {
  // Method words live in the side table: nothing to place.
  return true;
}

// ------------------------------------------------------------------- words

StorageWord VmStorage::storage(Class& cls) {
  TimeDebugger timer("#VmStorage::storage(class)");
  if (!placed() || cls.reference() == nullptr || cls.context() == nullptr || cls.context()->jni() == nullptr)
    return StorageWord();
  return StorageWord(cls.context(), cls.reference(), classFieldOffset_);
}

void* VmStorage::methodAddress(jmethodID id) {
  if (id == nullptr) return nullptr;
  void* method = *reinterpret_cast<void* const*>(id);
  return plausibleMetadata(reinterpret_cast<uintptr_t>(method)) ? method : nullptr;
}

StorageWord VmStorage::getStorage(jmethodID id) {
  if (id == nullptr) return StorageWord();
  unsigned int* cell = methodWords_.find(reinterpret_cast<uintptr_t>(id));
  if (cell == nullptr) cell = methodWords_.add(reinterpret_cast<uintptr_t>(id));
  return StorageWord(reinterpret_cast<int32_t*>(cell));
}

StorageWord VmStorage::findStorage(jmethodID id) {
  if (id == nullptr) return StorageWord();
  return StorageWord(reinterpret_cast<int32_t*>(methodWords_.find(reinterpret_cast<uintptr_t>(id))));
}

StorageWord VmStorage::storage(jmethodID id) {
  TimeDebugger timer("#VmStorage::storage(_jmethodID)");
  void* method = methodAddress(id);
  if (method == nullptr) return StorageWord();
  StorageWord word;
  {
    TimeDebugger inner("#VmStorage::getStorage");
    word = getStorage(id);
  }
  if (word == Null || !validate(word, method)) return StorageWord();
  return word;
}

int32_t VmStorage::validatedWord(jmethodID id) {
  void* method = methodAddress(id);
  if (method == nullptr) return 0;
  WordMemo* memo = wordMemo.get();
  if (memo == nullptr) {
    wordMemo.reset(new (std::nothrow) WordMemo());
    memo = wordMemo.get();
  }
  if (memo != nullptr) {
    // The check validate makes of a positive word: the slot's validation
    // entry names the method the id refers to now.
    const int32_t kept = memo->find(id);
    if (kept > 0) {
      SimpleGrowablePointersArray::Value* owner = cache.get(kept - 1);
      if (owner != nullptr && *owner == static_cast<SimpleGrowablePointersArray::Value>(method)) return kept;
    }
  }
  StorageWord word = storage(id);
  const int32_t w = word != Null ? word.load() : 0;
  if (w > 0 && memo != nullptr) memo->keep(id, w);
  return w;
}

bool VmStorage::validate(const StorageWord& word, void* method) {
  int32_t w = word.load();
  if (w == 0) return true;
  if (w <= -2) {
    word.cas(w, 0);
  } else if (w > 0) {
    SimpleGrowablePointersArray::Value* entry = cache.get(w - 1);
    if (entry == nullptr || *entry != static_cast<SimpleGrowablePointersArray::Value>(method)) word.cas(w, 0);
  } else if (!isMarked(method)) {
    // No thread is giving this method a slot: the -1 is left from elsewhere.
    word.cas(-1, 0);
  }
  return true;
}

MethodInitRecords* VmStorage::mark(void* method) {
  for (MethodInitRecords* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    void* expected = nullptr;
    if (n->method.compare_exchange_strong(expected, method)) return n;
  }
  auto* node = new (std::nothrow) MethodInitRecords();
  if (node == nullptr) return nullptr;
  node->method.store(method);
  MethodInitRecords* first = head_.load(std::memory_order_acquire);
  do {
    node->next = first;
  } while (!head_.compare_exchange_weak(first, node, std::memory_order_acq_rel));
  return node;
}

void VmStorage::unmark(MethodInitRecords* node) {
  if (node != nullptr) node->method.store(nullptr, std::memory_order_release);
}

bool VmStorage::isMarked(void* method) {
  for (MethodInitRecords* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->method.load(std::memory_order_acquire) == method) return true;
  }
  return false;
}

bool VmStorage::cacheIndex(int index, void* method, jmethodID id) {
  if (methodIds_.put(index, reinterpret_cast<SimpleGrowablePointersArray::Value>(id)) == nullptr)
    return false;
  return cache.put(index, static_cast<SimpleGrowablePointersArray::Value>(method)) != nullptr;
}

ZizoDude::GrowablePointersArray& VmStorage::typeCache(Class&) {
  return Class::cache;
}
ZizoDude::GrowablePointersArray& VmStorage::typeCache(Method&) {
  return Method::cache;
}

bool VmStorage::prepare(Class& cls) {
  TimeDebugger timer("#VmStorage::prepare");
  // A new mirror starts with idx$ = 0: nothing to clear.
  return placed() && cls != Null;
}

// ----------------------------------------------------------------- purging

void VmStorage::purge(Class& cls) {
  StorageWord word = storage(cls);
  if (word == Null) return;
  int32_t w = word.load();
  if (w > 0) purgeClassWord(w);
}

void VmStorage::purgeClassWord(int32_t wordValue) {
  if (wordValue <= 0) return;
  Storage cls;
  if (Class::getStorageForPurging(wordValue, cls) == nullptr) return;
  std::vector<void*> methods;
  purgeClassMethods(cls, methods);
  queueForPurging(cls.object(), methods);
}

void VmStorage::purgeClassMethods(Storage& cls, std::vector<void*>& methods) {
  // A chain never holds more links than slots were ever handed out; the
  // bound keeps a damaged link from turning the walk into a loop.
  int budget = Method::cache.numInitializedPointers();
  for (int32_t b = cls.next(); b > 0 && budget-- > 0;) {
    int index = b - 1;
    SimpleGrowablePointersArray::Value* id = methodIds_.get(index);
    if (id != nullptr && *id != nullptr) methodWords_.remove(reinterpret_cast<uintptr_t>(*id));
    methodIds_.remove(index);
    cache.remove(index);
    Storage method;
    if (Method::getStorageForPurging(b, method) == nullptr) break;
    if (Method::purgingFunc != nullptr) {
      try {
        Method::purgingFunc(method.object());
      } catch (...) {
      }
    }
    methods.push_back(method.object());
    b = method.next();
  }
}

void VmStorage::queueForPurging(void* classObject, std::vector<void*>& methods) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::vector<void*>& entry = purgeQueue_[classObject];
  if (entry.empty())
    entry.swap(methods);
  else
    entry.insert(entry.end(), methods.begin(), methods.end());
}

size_t VmStorage::collectQueue() {
  std::map<void*, std::vector<void*>> queue;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue.swap(purgeQueue_);
  }
  std::map<void*, std::vector<void*>> kept;
  for (auto& entry : queue) {
    Storage cls(entry.first);
    bool referenced = cls.hasRefs();
    for (void* m : entry.second) referenced = referenced || Storage(m).hasRefs();
    if (referenced) {
      kept[entry.first].swap(entry.second);
      continue;
    }
    for (void* m : entry.second) {
      try {
        if (Method::purgedFunc != nullptr) Method::purgedFunc(m);
      } catch (...) {
      }
      Storage(m).purge();
    }
    try {
      if (Class::purgedFunc != nullptr) Class::purgedFunc(entry.first);
    } catch (...) {
    }
    cls.purge();
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (auto& entry : kept) {
    std::vector<void*>& slot = purgeQueue_[entry.first];
    slot.insert(slot.end(), entry.second.begin(), entry.second.end());
  }
  return purgeQueue_.size();
}

void VmStorage::gc(Context* ctx, bool fullScan) {
  if (fullScan && placed() && ctx != nullptr && ctx->jvmti() != nullptr) {
    std::set<int> live;
    {
      ZizoDude::ExclusiveLockFreeGuard guard(addLock_);
      int high = Class::cache.numInitializedPointers();
      for (int i = 0; i < high; ++i) {
        if (Class::cache.validAddressAt(i)) live.insert(i);
      }
    }
    if (!live.empty()) {
      LoadedClasses loaded(ctx);
      // A failed snapshot would make every class look unloaded.
      if (loaded.size() > 0) {
        for (Class& cls : loaded) {
          StorageWord word = storage(cls);
          int32_t w = word != Null ? word.load() : 0;
          if (w > 0) live.erase(w - 1);
        }
        primitiveWords(ctx, *this, live);
        for (int index : live) purgeClassWord(index + 1);
      }
    }
  }
  collectQueue();
}

}  // namespace Zor
