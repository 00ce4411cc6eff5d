// The frame-id registry of Zor::Method: method keys to frame ids, and the
// locals-table code recorded per frame id.

#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "platform/LocalStorageMap.h"
#include "platform/MurmurHash3.h"

#include <time.h>

#include <climits>
#include <cstring>

namespace Zor {

// A cell holds 0 for no frame id, -1 while a thread allocates one, and otherwise the frame id,
// counted from 1. Code that reads an id goes through awaitFrameId, so that -1 is not taken for an
// id.
ZizoDude::LocalStorageMap methodsToFrames;

namespace {

constexpr unsigned int kKeySeed = 2134123;
constexpr unsigned int kAllocating = 0xFFFFFFFFu;  // -1 in the cell

// The acquire pairs with the release store of the id: a thread that sees an id also sees the array
// changes its allocator made before publishing it.
unsigned int loadCell(unsigned int* cell) {
  return __atomic_load_n(cell, __ATOMIC_ACQUIRE);
}

// Waits while another thread allocates the cell's frame id. The allocating
// thread always publishes an id or 0, so the wait ends.
int waiters = 0;

// Returns at once unless the cell reads -1; then it polls, sleeping about a microsecond between
// loads. The result can be 0, when the allocation failed or the id was reverted meanwhile. The
// waiters count covers just the threads inside the loop and orders nothing, so relaxed updates are
// enough.
int awaitFrameId(unsigned int* cell) {
  unsigned int value = loadCell(cell);
  if (value != kAllocating) return static_cast<int>(value);
  __atomic_add_fetch(&waiters, 1, __ATOMIC_RELAXED);
  while ((value = loadCell(cell)) == kAllocating) {
    struct timespec pause = {0, 1000};
    nanosleep(&pause, nullptr);
  }
  __atomic_sub_fetch(&waiters, 1, __ATOMIC_RELAXED);
  return static_cast<int>(value);
}

ZizoDude::GrowablePointersArray* tables() {
  return __atomic_load_n(&Method::localTables, __ATOMIC_ACQUIRE);
}

bool verboseInst() {
  Configuration* config = VM::Instance::inst()->config();
  return config != nullptr && config->verboseInst();
}

bool logsFrameIds() {
  Configuration* config = VM::Instance::inst()->config();
  return config != nullptr && (config->logFrameStats() || config->logFrameIds() || config->verboseInst());
}

}  // namespace

// The key is the first 8 bytes of a 128-bit hash over text such as "a/B.run()V#3" for loader 3.
// The loader id keeps same-named classes of different loaders apart. Method::frameIndex builds its
// key here too, so a change to the text or the seed must reach writers and lookups alike.
long long Method::convertToFrameIndexKey(int loaderId, const std::string& methodKey) {
  std::string text = methodKey + "#" + std::to_string(loaderId);
  unsigned long long hash[2] = {0, 0};
  MurmurHash3_x64_128(text.data(), static_cast<int>(text.size()), kKeySeed, hash);
  long long key = 0;
  std::memcpy(&key, &hash[0], sizeof key);
  return key;
}

int Method::generateFrameIndex(long long key) {
  unsigned int* cell = methodsToFrames.add(static_cast<unsigned long long>(key));
  if (cell == nullptr) return 0;
  unsigned int expected = 0;
  // Of several threads asking for the same new key, one swaps 0 for -1 and allocates. The others
  // fail the exchange, as does a request for a key that already has an id, and go on to
  // awaitFrameId.
  if (__atomic_compare_exchange_n(cell, &expected, kAllocating, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // The array counts from 0 while 0 in a cell means no id, so the id is the index plus one:
    // index 0 becomes frame id 1.
    int index = -1;
    ZizoDude::GrowablePointersArray* array = tables();
    unsigned int id =
        array != nullptr && array->add(&index) != nullptr ? static_cast<unsigned int>(index + 1) : 0;
    // 0 on failure: anything but -1 releases the threads waiting on the
    // cell, and 0 lets a later request try again.
    __atomic_store_n(cell, id, __ATOMIC_RELEASE);
    if (id == 0) {
      VM::Instance::inst()->zorError("Unable to allocate a frame id for method: " + std::to_string(key),
                                     false);
    }
  }
  int frameId = awaitFrameId(cell);
  if (logsFrameIds()) {
    VM::Instance::inst()->zorInfo(
        "FrameId = " + std::to_string(frameId) + ", generated for method: " + std::to_string(key), false);
  }
  if (verboseInst())
    VM::Instance::inst()->zorInfo("V-INST: gFI (native): frameId = " + std::to_string(frameId), false);
  return frameId;
}

// Turns the stored id back into an array index: id 5 gives 4, and a missing key or a 0 cell gives
// -1. It adds no cell, but it can wait for an allocation in progress.
int Method::frameIndexForKey(long long key) {
  unsigned int* cell = methodsToFrames.find(static_cast<unsigned long long>(key));
  if (cell == nullptr) return -1;
  int frameId = awaitFrameId(cell);
  return frameId > 0 ? frameId - 1 : -1;
}

// Takes the frame id counted from 1 and writes slot frameId - 1, whereas localsErrorCode takes the
// index itself.
void Method::addLocalsTable(int frameId, int code) {
  if (frameId < 0) {
    if (verboseInst())
      VM::Instance::inst()->zorInfo("V-INST: addLocalsTable: bad frameId " + std::to_string(frameId), false);
    return;
  }
  ZizoDude::GrowablePointersArray* array = tables();
  long long* slot = array == nullptr ? nullptr : array->get(frameId - 1);
  if (slot == nullptr) {
    VM::Instance::inst()->zorError(
        "V-INST: addLocalsTable: null locals table for frameId " + std::to_string(frameId), false);
    return;
  }
  // The code goes into the low 32 bits, zero-extended, so it never takes the
  // bit pattern of a free-list link.
  __atomic_store_n(slot, static_cast<long long>(static_cast<unsigned int>(code)), __ATOMIC_RELEASE);
  if (verboseInst()) {
    VM::Instance::inst()->zorInfo(
        "V-INST: addLocalsTable: locals table added for frameId " + std::to_string(frameId), false);
  }
}

void Method::revertFrameIds(const std::vector<long long>& keys) {
  for (long long key : keys) {
    unsigned int* cell = methodsToFrames.find(static_cast<unsigned long long>(key));
    if (cell == nullptr) continue;
    // The exchange empties the cell before the slot is given back. If a key is reverted twice, the
    // second pass reads 0 and does not remove the slot again, and a later generateFrameIndex can
    // allocate a new id.
    int frameId = static_cast<int>(__atomic_exchange_n(cell, 0u, __ATOMIC_ACQ_REL));
    ZizoDude::GrowablePointersArray* array = tables();
    if (frameId > 0 && array != nullptr) array->remove(frameId - 1);
    if (verboseInst()) {
      VM::Instance::inst()->zorInfo("V-INST: revertFrameIds (native): frameId = " + std::to_string(frameId),
                                    false);
    }
  }
}

void Method::registerFrameIndexHelper(long long frameId, int loaderId, const std::string& methodKey) {
  // Only real frame ids are recorded: -1 in a cell would read as an
  // allocation in progress and hold every later request of the key for good.
  if (frameId < 1 || frameId >= INT_MAX) return;
  unsigned int* cell =
      methodsToFrames.add(static_cast<unsigned long long>(convertToFrameIndexKey(loaderId, methodKey)));
  if (cell != nullptr) __atomic_store_n(cell, static_cast<unsigned int>(frameId), __ATOMIC_RELEASE);
  // The upper bound checked at the top keeps frameId + 1 within int.
  ZizoDude::GrowablePointersArray* array = tables();
  if (array != nullptr) array->extend(static_cast<int>(frameId + 1));
}

// Takes an index from frameIndexForKey, not a frame id. A recorded -1 sits in the slot as
// 0x00000000FFFFFFFF; the cast to int makes it -1 again, which translates to 201. An index without
// a slot gives 200.
int Method::localsErrorCode(int frameIndex) {
  ZizoDude::GrowablePointersArray* array = tables();
  long long* slot = array == nullptr ? nullptr : array->get(frameIndex);
  if (slot == nullptr) return 200;
  return translateLocalsErrorCodeToJVMTI(static_cast<int>(__atomic_load_n(slot, __ATOMIC_ACQUIRE)));
}

int generateFrameIndex(int loaderId, const std::string& methodKey) {
  return Method::generateFrameIndex(Method::convertToFrameIndexKey(loaderId, methodKey));
}

void registerLocalsTable(int frameId, int code) {
  Method::addLocalsTable(frameId, code);
}

// Maps 0 to 0 and -1 through -4 to 201 through 204, the range for which Method::shouldHaveLocals
// answers false on unconverted codes. Any other code becomes 255.
int translateLocalsErrorCodeToJVMTI(int code) {
  switch (code) {
    case 0:
      return 0;
    case -1:
      return 201;
    case -2:
      return 202;
    case -3:
      return 203;
    case -4:
      return 204;
    default:
      return 255;
  }
}

int Method::frameIdWaiters() {
  return __atomic_load_n(&waiters, __ATOMIC_RELAXED);
}

}  // namespace Zor
