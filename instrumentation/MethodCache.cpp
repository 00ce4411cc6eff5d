#include "instrumentation/MethodCache.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "instrumentation/ClassCache.h"
#include "instrumentation/FinallySegmenter.h"
#include "instrumentation/LogFaceData.h"
#include "instrumentation/OriginalIndexCalculator.h"
#include "instrumentation/blitu/SwallowLocator.h"
#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/VMInstance.h"
#include "platform/ApplicationServices.h"
#include "platform/FailedStorageLogger.h"
#include "platform/MirvaneLogger.h"
#include "platform/TimerUtil.h"

std::atomic<int32_t> MethodCache::_cacheValidityTime{0};

struct MethodCache::Scanners {
  std::atomic<Scanner> finally{&FinallySegmenter::createSegments};
  std::atomic<Scanner> swallow{&SwallowLocator::createLocations};
};

namespace {

const char kEmptyName[] = "";
// Published by scans that fail or find nothing: one word, a count of 0.
const uint16_t kEmptyArray[1] = {0};

void logInvalidClass(const char* where, Zor::Method& method) {
  ApplicationServices::logger().error(std::string("ERROR: MC::") + where + ": invalid method class: " +
                                      std::to_string(Zor::ContextState::getErrorCode(method.context())));
}

char* copyName(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

// ------------------------------------------------------------ construction

MethodCache::MethodCache(Zor::Method& method) {
  owner_ = getOwner(method);
  init(method.name(), method.desc(), reinterpret_cast<long long>(method.key()));
}

MethodCache::MethodCache(ClassCache* owner, const char* name, const char* desc, long long methodKey)
    : owner_(owner) {
  init(name, desc, methodKey);
}

void MethodCache::init(const char* name, const char* desc, long long methodKey) {
  if (owner_ != nullptr && name != nullptr && desc != nullptr)
    original_ = owner_->original(std::string(name) + desc);
  if (original_ != nullptr) {
    // The same method of an earlier version of the class's code: one set
    // of names and hashes, and the context marks go to the original.
    name_ = original_->name_;
    desc_ = original_->desc_;
    nameHash_ = original_->nameHash_;
    descHash_ = original_->descHash_;
  } else {
    setIdentity(name, desc);
  }
  methodKey_ = methodKey;
  creationTime_ = ZizoDude::TimerUtil::epochTimeMillis();
}

void MethodCache::setIdentity(const char* name, const char* desc) {
  name_ = name != nullptr ? copyName(name) : kEmptyName;
  desc_ = desc != nullptr ? copyName(desc) : kEmptyName;
  ownsNames_ = true;
  nameHash_ = ClassCache::hashName(name_);
  descHash_ = ClassCache::hashName(desc_);
}

MethodCache::~MethodCache() {
  if (ownsNames_) {
    if (name_ != kEmptyName) delete[] name_;
    if (desc_ != kEmptyName) delete[] desc_;
  }
  uint16_t* finally = finallySegments_.load();
  if (finallySegmentsOwned_ && finally != computing()) delete[] finally;
  uint16_t* swallow = swallowLocations_.load();
  if (swallowLocationsOwned_ && swallow != computing()) delete[] swallow;
}

// ------------------------------------------------------------ registration

void MethodCache::initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    Zor::Method::registerStoragePurgingCallback(&MethodCache::purgingCache);
    Zor::Method::registerStoragePurgedCallback(&MethodCache::purgeCache);
    Zor::Method::registerStorageKeyFunc(&MethodCache::storageKey);
    Zor::Method::registerCreateHeadStorageFunc(&MethodCache::createHeadStorage);
  });
}

void MethodCache::purgingCache(void*) {}

void MethodCache::purgeCache(void* cache) {
  if (cache != nullptr) static_cast<MethodCache*>(cache)->~MethodCache();
}

std::string MethodCache::storageKey(Zor::Method& method, void* existing) {
  auto* cache = static_cast<MethodCache*>(existing);
  if (Zor::VM::Capabilities::capabilities.numericMethodKeys) {
    const long long key = cache != nullptr ? cache->methodKey_ : reinterpret_cast<long long>(method.key());
    return std::to_string(key);
  }
  std::string classKey;
  const char* name;
  const char* desc;
  if (cache != nullptr) {
    classKey = cache->owner_ != nullptr ? cache->owner_->storageKey
                                        : ClassCache::makeStorageKey(ClassCache::INVALID_NAME, -1);
    name = cache->name_;
    desc = cache->desc_;
  } else {
    classKey = ClassCache::storageKeyOf(method.declaringClass(), nullptr);
    name = method.name();
    desc = method.desc();
  }
  return classKey + "@" + (name != nullptr ? name : "") + "@" + (desc != nullptr ? desc : "") + "@";
}

void MethodCache::createHeadStorage(Zor::Method& method) {
  getOwner(method);
}

ClassCache* MethodCache::getOwner(Zor::Method& method) {
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    logInvalidClass("gO", method);
    return nullptr;
  }
  // The class cache lives as long as the class's storage, which the storage
  // layer purges only together with this method's.
  Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
  return cache.get();
}

Zor::LocalStorageProxy MethodCache::headObj(Zor::Method& method) {
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    logInvalidClass("hO", method);
    return Zor::LocalStorageProxy();
  }
  return cls.storage();
}

// ------------------------------------------------------ lazily computed arrays

MethodCache::Scanners& MethodCache::scanners() {
  static Scanners installed;
  return installed;
}

void MethodCache::installScanners(Scanner finally, Scanner swallow) {
  scanners().finally.store(finally != nullptr ? finally : &FinallySegmenter::createSegments);
  scanners().swallow.store(swallow != nullptr ? swallow : &SwallowLocator::createLocations);
}

const uint16_t* MethodCache::emptyArray() {
  return kEmptyArray;
}

void MethodCache::computeOnce(std::atomic<uint16_t*>& slot, bool& owned, Scanner scanner, int wordsPerEntry,
                              Zor::Method& method) {
  uint16_t* expected = nullptr;
  if (slot.load(std::memory_order_acquire) != nullptr) return;
  if (!slot.compare_exchange_strong(expected, computing(), std::memory_order_acq_rel)) return;
  std::vector<unsigned short> words;
  bool ok = false;
  try {
    ok = scanner(method, words);
  } catch (...) {
    // Readers wait for a published array: a scan that throws must still
    // publish one.
    ok = false;
  }
  // An array shorter than its count says would be read past its end.
  if (ok && (words.empty() || words.size() < 1 + static_cast<size_t>(wordsPerEntry) * words[0])) ok = false;
  uint16_t* result = const_cast<uint16_t*>(kEmptyArray);
  if (ok) {
    result = new uint16_t[words.size()];
    std::memcpy(result, words.data(), words.size() * sizeof(uint16_t));
  }
  owned = ok;
  slot.store(result, std::memory_order_release);
}

void MethodCache::initFinallySegments(Zor::Method& method) {
  computeOnce(finallySegments_, finallySegmentsOwned_, scanners().finally.load(), 2, method);
}

void MethodCache::initSwallowLocations(Zor::Method& method) {
  computeOnce(swallowLocations_, swallowLocationsOwned_, scanners().swallow.load(), 1, method);
}

const uint16_t* MethodCache::await(const std::atomic<uint16_t*>& slot) {
  const uint16_t* p;
  while ((p = published(slot)) == nullptr) usleep(SLEEP_US);
  return p;
}

const uint16_t* MethodCache::awaitFinallySegments(Zor::Method& method) {
  initFinallySegments(method);
  return await(finallySegments_);
}

const uint16_t* MethodCache::awaitSwallowLocations(Zor::Method& method) {
  initSwallowLocations(method);
  return await(swallowLocations_);
}

// ------------------------------------------------- original instruction indexes

int MethodCache::getOriginalInstructionIndex(Zor::StackFrame& frame, bool flag) {
  const uint16_t index = getOriginalInstructionIndex16(frame, flag);
  if (index == GrowableLocationsMap::FAILED) return -1;
  if (index == GrowableLocationsMap::INSERTED) return -2;
  return index;
}

uint16_t MethodCache::getOriginalInstructionIndex16(Zor::StackFrame& frame, bool flag) {
  OriginalIndexCalculator& calculator = OriginalIndexCalculator::installed();
  Zor::Method& method = frame.method();
  // Where method storage may outlive a method version (never on HotSpot),
  // an obsolete method or a class just redefined may not match the memo or
  // the segments: ask without either.
  if (!Zor::VM::Capabilities::capabilities.stableMethodStorage &&
      (method.isObsolete() || (owner_ != nullptr && owner_->inTimedCachelessMode()))) {
    const uint16_t index = calculator.toOriginalInstructionIndex(frame, *this, false, flag);
    return index == OriginalIndexCalculator::NO_INDEX ? GrowableLocationsMap::FAILED : index;
  }
  applyInstrumentations(method);
  const uint16_t position = static_cast<uint16_t>(frame.location());
  const uint16_t known = locations_.find(position);
  // The memo holds answers that hold for both kinds of question. Only a
  // position inside inserted code is answered differently: 0xFFFE when
  // unmapped, the index it maps to when mapped. So a mapped question reads
  // past a memorised 0xFFFE, and stores its own answer only when the method
  // has no segments to be inside of.
  if (known != GrowableLocationsMap::EMPTY && !(flag && known == GrowableLocationsMap::INSERTED))
    return known;
  uint16_t index = calculator.toOriginalInstructionIndex(frame, *this, true, flag);
  if (index == OriginalIndexCalculator::NO_INDEX) index = GrowableLocationsMap::FAILED;
  if (!flag || !hasInstrumentationSegments()) locations_.add(position, index);
  return index;
}

bool MethodCache::hasInstrumentationSegments() const {
  Segments::Scoped held = instrumentationSegments();
  return held.valid() && !held->empty() && held->front() != 0;
}

// ------------------------------------------------------ instrumentation segments

void MethodCache::setInstrumentationSegments(const uint16_t* p) {
  const int32_t version = segmentsVersion_.load();
  Segments::Scoped current = segments_.lock(version);
  if (!current.isNull()) {
    ApplicationServices::logger().warning(
        std::string("WARN: MC: Tried to set valid instrumentation segments: ") + name_ + desc_ + ": " +
        std::to_string(version));
    return;
  }
  MethodInstSegments segments;
  try {
    if (p != nullptr) segments.assign(p, p + 1 + 2 * static_cast<size_t>(p[0]));
  } catch (...) {
    segments_.unlock();
    throw;
  }
  segments_.unlock(segments);
}

void MethodCache::applyInstrumentations(Zor::Method& method) {
  // Runs for every frame a throw looks at; asking the JVM for the declaring
  // class is the costly part and is needed only when segments wait.
  if (owner_ != nullptr && !owner_->hasPendingInstrumentations.load()) return;
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    logInvalidClass("aI", method);
    return;
  }
  if (owner_ != nullptr) owner_->applyPendingInstrumentations(cls);
}

// ------------------------------------------------------------------ marks

void MethodCache::initContext(Zor::Method& method, int64_t hash) {
  applyInstrumentations(method);
  int64_t undecided = 0;
  marksHolder()->contextHash_.compare_exchange_strong(undecided, hash);
}

void MethodCache::initWeakContext(Zor::Method& method, int64_t hash) {
  applyInstrumentations(method);
  int64_t undecided = 0;
  marksHolder()->weakContextHash_.compare_exchange_strong(undecided, hash);
}

int64_t MethodCache::contextHash() const {
  return marksHolder()->contextHash_.load();
}

int64_t MethodCache::weakContextHash() const {
  return marksHolder()->weakContextHash_.load();
}

bool MethodCache::setReqInvId(std::atomic<int32_t>* counter, int max) {
  int32_t id = reqInvId_.load();
  if (id != 0 && id != -1) return false;
  id = 0;
  if (!reqInvId_.compare_exchange_strong(id, -1)) {
    if (id == -1) {
      while (reqInvId_.load() == -1) usleep(SLEEP_US);
    }
    return false;
  }
  if (owner_ == nullptr || counter == nullptr) {
    reqInvId_.store(-2);
    return false;
  }
  std::lock_guard<std::mutex> listed(owner_->reqInvLock);
  // A retransformation gives the method new code, whose storage slot starts
  // empty: this cache may be the method's second. The id belongs to the
  // method: its class's counting code (rewritten bytes, or the counter class
  // of its frame slot) counts under the id it was given first; a new one
  // would count nothing and queue the class for yet another rewrite.
  if (const MethodCache* earlier = owner_->reqInvMethod(name_, desc_)) {
    reqInvId_.store(earlier->reqInvId());
    return false;
  }
  const int32_t next = counter->fetch_add(1) + 1;
  if (next > max) {
    reqInvId_.store(-2);
    return false;
  }
  reqInvId_.store(next);
  owner_->addReqInvMethod(this);
  return true;
}

bool MethodCache::markLogFace() {
  if (owner_ == nullptr) return false;
  int32_t unmarked = 0;
  if (logFace_.compare_exchange_strong(unmarked, 1)) owner_->addLogFaceMethod(this);
  return true;
}

void MethodCache::addLogFaceData(LogFaceData* data) {
  if (data == nullptr) return;
  LogFaceData* head = logFaceData_.load();
  do {
    data->next = head;
  } while (!logFaceData_.compare_exchange_weak(head, data));
}

// ------------------------------------------------------------------ versions

void MethodCache::invalidate() {
  parsedInstruction_.store(-1);
  locations_.clear();
  segmentsVersion_.fetch_add(1);
  _cacheValidityTime.fetch_add(1);
}

void MethodCache::lockInstrumentation() {
  int32_t free = 0;
  while (!instrumentationState_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
    if (free != 0) usleep(SLEEP_US);
    free = 0;
  }
}

bool MethodCache::missing(const Handle& cache, Zor::Method& method) {
  if (cache != Zor::Null) return false;
  FailedStorageLogger::shared().logFailedStorage(method);
  return true;
}
