#pragma once

#include "config/roz/RozHitStatsManager.h"

// The capture engine's Java side reached through the bindings of HS, TKM and
// java.lang.Thread. A binding that is not initialised answers as a Java side
// that cannot be reached: no threads, no table, no call.
class RozJniJavaSide : public RozHitStatsManager::JavaSide {
 public:
  long long collect(Zor::Context* ctx, const std::function<std::vector<long long>()>& takeKeys,
                    bool& keyArrayFailed, int64_t* buffer, long long capacity) override;
  void endedThreadTables(Zor::Thread& thread,
                         const std::function<void(const int64_t* table, int length)>& table) override;
  long long globalTable(Zor::Context* ctx, int64_t* buffer, long long capacity) override;
  void markFilteredHashKey(Zor::Context* ctx, long long hashKey) override;
  void updatePendingTinyLink(Zor::Context* ctx, long long hashKey, int hitIndex, const signed char* tinyKey,
                             int tinyKeySize) override;
  bool fixateHashKey(Zor::Context* ctx, long long hashKey) override;
  bool hashKeysGeneration(Zor::Context* ctx, long long& generation) override;
};
