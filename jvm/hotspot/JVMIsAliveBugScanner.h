#pragma once

// Finds the variables of HotSpot's UseTypeSpeculation and TypeProfileLevel
// flags in the JVM library's machine code when the library has no symbols
// for them. The flags are set up next to the constant 75000 (the marker);
// after it the code tests the first flag through a compare or test and a
// conditional jump, calls out, and stores into the second flag. Each marker
// starts a short analysis of the instructions that follow it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "jvm/hotspot/ASMInstructionWalker.h"
#include "platform/symbols/SectionHandlerFunc.h"

class JVMIsAliveBugScanner : public ZizoDude::SectionHandlerFunc, public ASMU::ASMInstructionHandler {
 public:
  explicit JVMIsAliveBugScanner(bool followNotEqual) : followNotEqual_(followNotEqual) {}

  // Scans one code section; false once a section yielded both flags.
  bool operator()(unsigned char* start, int size) override;

  bool processUnknownInstruction(int length, const unsigned char* address) override { return true; }
  using ASMU::ASMInstructionHandler::processInstruction;
  bool processInstruction(const ASMU::DisasmRecord& record, int length, const unsigned char* address,
                          const unsigned char*& next) override;

  unsigned char* useTypeSpeculationAddress() const { return getOnly(useCandidates_); }
  unsigned int useTypeSpeculationSize() const { return 1; }
  unsigned char* typeProfileLevelAddress() const { return getOnly(profileCandidates_); }
  unsigned int typeProfileLevelSize() const { return smallestStore_ == kNoStore ? 0 : smallestStore_; }

  static unsigned char* getOnly(const std::set<uint64_t>& candidates);
  // Logs the candidates when there are several.
  static void checkMultiplicity(const std::set<uint64_t>& candidates, const char* name);
  // `address` followed through n - 1 pointers.
  static uint64_t derefAddress(uint64_t address, int n);
  void reset(bool all);

 private:
  static constexpr int64_t kMarker = 75000;
  static constexpr int kMaxSteps = 20;
  static constexpr unsigned kNoStore = 1024;

  // Where the value a conditional jump tests was read from.
  bool findCompare(int from, int32_t& reg, int& position, uint64_t& address, int& loads) const;
  // Follows the loads into general register `reg` backwards from `from`.
  bool traceRegValue(int32_t reg, int from, uint64_t& address, int& loads) const;
  void processPreCall(const unsigned char*& next);
  bool processPostCall(const unsigned char*& next);
  void endAnalysis(bool success, const unsigned char*& next);

  unsigned char* sectionStart_ = nullptr;
  int sectionSize_ = 0;
  std::set<uint64_t> useCandidates_;
  std::set<uint64_t> profileCandidates_;
  int steps_ = 0;
  bool analysing_ = false;
  const unsigned char* resume_ = nullptr;
  bool afterCall_ = false;
  unsigned smallestStore_ = kNoStore;
  uint64_t useAddress_ = 0;
  uint64_t profileAddress_ = 0;
  std::vector<ASMU::DisasmRecord> history_;
  bool followNotEqual_;
};
