#pragma once

// The recording-location calculator's view of one method, read from the
// method's MethodCache and its running code: the names the cache keeps,
// a copy of its published instrumentation segments (taken as a reader, so a
// concurrent re-instrumentation cannot free them while copied), the
// parsed-instruction memo, and the counts of the running code.
//
// The Java side's content search is not joined yet: searchAvailable()
// answers false, and javaSearchJoined() tells the calculator to take the
// segments road without it (as for a method whose memo shows that only the
// agent changed it) rather than name no index for every frame.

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
  static bool javaSearchJoined() { return false; }
  bool searchAvailable() override { return false; }
  bool search(const OpcodeIdentifier&, bool, RecordingLocationCalculator::SearchResult&) override {
    return false;
  }
  void storeKeys(const std::map<std::string, int32_t>& keys) override;

 private:
  Zor::Method& method_;
  MethodCache& cache_;
  bool engineOn_;
};
