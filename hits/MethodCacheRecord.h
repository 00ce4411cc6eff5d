#pragma once

// The recording-location calculator's view of one method, read from the
// method's MethodCache and its running code: the names the cache keeps,
// a copy of its published instrumentation segments (taken as a reader, so a
// concurrent re-instrumentation cannot free them while copied), the
// parsed-instruction memo, and the counts of the running code.
//
// The Java side's content search runs through the agent's Java classes
// (input I, search U.p, result R with one R$MH per method), inside a scope
// that keeps the Java side's own exceptions from becoming hits.

#include "hits/RecordingLocationCalculator.h"
#include "instrumentation/MethodCache.h"

class MethodCacheRecord : public RecordingLocationCalculator::MethodRecord {
 public:
  // engineOn: the capture engine rewrote the method, so its own instructions
  // are counted by the instruction fixer.
  MethodCacheRecord(Zor::Method& method, MethodCache& cache, bool engineOn);

  std::string className() override;
  std::string methodName() override { return cache_.name(); }
  std::string methodDescriptor() override { return cache_.desc(); }
  std::vector<uint16_t> segments() override;
  int32_t parsedInstructionKey() override { return cache_.parsedInstructionKey(); }
  int ownInstructionCount() override;
  int codeLength() override;
  OpcodeIdentifier describe(int index) override;
  bool searchAvailable() override;
  bool declaringClassKnown() override;
  bool search(const OpcodeIdentifier& id, bool firstParse,
              RecordingLocationCalculator::SearchResult& out) override;
  void storeKeys(const std::map<std::string, int32_t>& keys) override;

 private:
  Zor::Method& method_;
  MethodCache& cache_;
  bool engineOn_;
};
