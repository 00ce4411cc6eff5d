#include "hits/MethodCacheRecord.h"

#include <mutex>

#include "instrumentation/ClassCache.h"
#include "instrumentation/blitu/BLITUInstructionCounter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/MemoryMethodAnalyzer.h"
#include "instrumentation/blitu/MethodInsnFixer.h"
#include "jvm/Class.h"
#include "jvm/Method.h"
#include "platform/FailedStorageLogger.h"

MethodCacheRecord::MethodCacheRecord(Zor::Method& method, MethodCache& cache, bool engineOn)
    : method_(method), cache_(cache), engineOn_(engineOn) {}

std::string MethodCacheRecord::className() {
  return cache_.owner() != nullptr ? cache_.owner()->name : std::string();
}

std::vector<uint16_t> MethodCacheRecord::segments() {
  MethodCache::Segments::Scoped held = cache_.instrumentationSegments();
  if (!held.valid()) return {};
  return *held.operator->();
}

int MethodCacheRecord::ownInstructionCount() {
  if (engineOn_) return MethodInsnFixer(method_, 0xFFFF).analyze();
  BLITUInstructionCounter counter;
  if (!BLITUInstructionWalker::walk(&counter, method_, BLITUInstructionWalker::SKIP_NONE, false)) return 0;
  return counter.getInstructionIndex();
}

int MethodCacheRecord::codeLength() {
  Zor::Method::ByteCode& code = method_.byteCode();
  return code == Zor::Null ? 0 : code.length();
}

OpcodeIdentifier MethodCacheRecord::describe(int index) {
  return MemoryMethodAnalyzer(method_, index).analyze();
}

void MethodCacheRecord::storeKeys(const std::map<std::string, int32_t>& keys) {
  Zor::Class& cls = method_.declaringClass();
  if (cls == Zor::Null) return;
  for (Zor::Method& m : cls.methods()) {
    const char* name = m.name();
    const char* desc = m.desc();
    if (name == nullptr || desc == nullptr) continue;
    auto key = keys.find(std::string(name) + desc);
    if (key == keys.end()) continue;
    MethodCache::Handle cache(m.storage());
    if (cache == Zor::Null) {
      FailedStorageLogger::shared().logFailedStorage(m);
      continue;
    }
    cache->setParsedInstructionKey(key->second);
  }
}
