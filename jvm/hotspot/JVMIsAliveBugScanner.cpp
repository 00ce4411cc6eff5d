/*
 * Recovers the addresses of two flag variables by pattern matching on decoded instructions. The
 * walker started by operator() feeds processInstruction(), which idles until it meets the marker
 * constant and then follows the code for a limited number of steps. Up to the first call,
 * processPreCall() looks for the tested flag; after it, processPostCall() looks for the store into
 * the second one. Both work backwards through history_ to find where an address came from, and
 * derefAddress() turns that origin into the variable's address. Results gather in two candidate
 * sets, and an address is handed out only if its set holds exactly one.
 */
#include "jvm/hotspot/JVMIsAliveBugScanner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "jvm/JVMDetector.h"
#include "jvm/VMInstance.h"
#include "jvm/hotspot/ArchASM.h"

using ASMU::ArchASM;
using ASMU::DisasmOperand;
using ASMU::DisasmRecord;

namespace {

// The table is indexed by one-byte opcodes only. Two-byte ones such as 0xFB6 come out as kOther,
// which is why isTransferLoad() compares those by number.
uint8_t kindOf(const DisasmRecord& record) {
  return record.opcode >= 0 && record.opcode < 0x100 ? ArchASM::opcodes[record.opcode]
                                                     : static_cast<uint8_t>(ArchASM::kOther);
}

bool isGeneralRegister(const DisasmOperand& operand) {
  return (operand.kind & 0xFFFF0000) == ASMU::kGeneralRegister && (operand.kind & 0xFFFF) != 0;
}

bool isRipRelativeWithoutIndex(const DisasmOperand& operand) {
  return operand.kind == ASMU::kRipRelative && operand.scale == 0;
}

// With no index and no displacement, the base register holds the exact address being accessed, so
// tracing that register is enough.
bool isPlainBaseMemory(const DisasmOperand& operand) {
  return operand.kind == ASMU::kMemory && operand.baseRegister != 0 && operand.scale == 0 &&
         operand.displacement == 0;
}

// Moves, address loads and zero-extending byte and word loads.
bool isTransferLoad(const DisasmRecord& record) {
  return kindOf(record) == ArchASM::kMove || record.opcode == 0x8D || record.opcode == 0xFB6 ||
         record.opcode == 0xFB7;
}

bool isConditionalOnEqual(const DisasmRecord& record) {
  return record.category == ASMU::kControlTransfer &&
         (record.branchType == ASMU::kJumpIfEqual || record.branchType == ASMU::kJumpIfNotEqual);
}

const unsigned char* toCode(uint64_t address) {
  return reinterpret_cast<const unsigned char*>(address);
}

}  // namespace

bool JVMIsAliveBugScanner::operator()(unsigned char* start, int size) {
  // Candidates of an earlier section are dropped, so the getters describe the last section
  // scanned.
  reset(true);
  sectionStart_ = start;
  sectionSize_ = size;
  ASMU::ASMInstructionWalker::walk(this, start, size);
  checkMultiplicity(useCandidates_, "use");
  checkMultiplicity(profileCandidates_, "profile");
  return useCandidates_.empty() || profileCandidates_.empty();
}

// With `all` false only the state of one marker's analysis is cleared; candidates and the smallest
// store width carry over to the next marker in the section.
void JVMIsAliveBugScanner::reset(bool all) {
  steps_ = 0;
  analysing_ = false;
  resume_ = nullptr;
  afterCall_ = false;
  useAddress_ = 0;
  profileAddress_ = 0;
  if (all) {
    useCandidates_.clear();
    profileCandidates_.clear();
    sectionStart_ = nullptr;
    sectionSize_ = 0;
    smallestStore_ = kNoStore;
  }
}

bool JVMIsAliveBugScanner::processInstruction(const DisasmRecord& record, int length,
                                              const unsigned char* address, const unsigned char*& next) {
  next = nullptr;
  if (!analysing_) {
    if (record.immediate == kMarker) {
      // Remembers the instruction after the marker. The analysis may follow jumps far away, and
      // the walk has to come back here to find later markers.
      resume_ = address + length;
      analysing_ = true;
    }
    return true;
  }
  ++steps_;
  bool found = false;
  if (record.category == ASMU::kControlTransfer && record.branchType == ASMU::kJump)
    next = toCode(record.addrValue);
  if (record.category == ASMU::kControlTransfer && record.branchType == ASMU::kCall) {
    // The call itself is not followed. Dropping the history keeps later register traces from
    // reaching back across it, where registers may have held other values.
    history_.clear();
    afterCall_ = true;
  } else {
    history_.push_back(record);
    if (!afterCall_) {
      processPreCall(next);
    } else {
      found = processPostCall(next);
    }
  }
  if (found) {
    endAnalysis(true, next);
  } else if (steps_ >= kMaxSteps) {
    // Gives up at the 20th instruction after the marker, which also ends the walk through a loop
    // of jumps.
    endAnalysis(false, next);
  }
  return true;
}

void JVMIsAliveBugScanner::endAnalysis(bool success, const unsigned char*& next) {
  if (success) {
    useCandidates_.insert(useAddress_);
    profileCandidates_.insert(profileAddress_);
  } else {
    Zor::VM::Instance::inst()->zorError("IAC Failed: Could not find the proper constructs.", false);
    JVMDetector::logJavaVersion();
  }
  // Must come before reset(), which clears resume_. It also replaces any jump target chosen for
  // this instruction.
  next = resume_;
  reset(false);
}

void JVMIsAliveBugScanner::processPreCall(const unsigned char*& next) {
  const DisasmRecord& branch = history_.back();
  // Once a flag address is known, later conditional jumps are ignored.
  if (!isConditionalOnEqual(branch) || useAddress_ != 0) return;
  int32_t reg = 0;
  int position = 0;
  uint64_t address = 0;
  int loads = 0;
  int newest = static_cast<int>(history_.size()) - 1;
  if (!findCompare(newest, reg, position, address, loads)) return;
  if (!traceRegValue(reg, position, address, loads)) return;
  useAddress_ = derefAddress(address, loads);
  // Continues on the path where the operands were equal: a jump-if-equal is followed to its
  // target, while a jump-if-not-equal reaches that path by falling through.
  if (branch.branchType == ASMU::kJumpIfEqual) next = toCode(branch.addrValue);
}

// Searches backwards for the nearest byte compare, or for a test, which must be of a byte operand
// with itself. A direct memory compare gives `address` at once; the other forms give a register
// and the position from which traceRegValue() goes on.
bool JVMIsAliveBugScanner::findCompare(int from, int32_t& reg, int& position, uint64_t& address,
                                       int& loads) const {
  for (int i = from; i >= 0; --i) {
    const DisasmRecord& record = history_[static_cast<size_t>(i)];
    const DisasmOperand& first = record.argument1;
    if (record.category == ASMU::kBitByte && kindOf(record) == ArchASM::kTest) {
      bool sameOperand = first.size == 8 && first.kind == record.argument2.kind &&
                         (first.kind != ASMU::kMemory || first.baseRegister == record.argument2.baseRegister);
      if (!sameOperand) return false;
      reg = first.kind == ASMU::kMemory ? first.baseRegister : (first.kind & 0xFFFF);
      position = i - 1;
      return true;
    }
    if (record.category == ASMU::kArithmetic && kindOf(record) == ArchASM::kCompare && first.size == 8) {
      if (isRipRelativeWithoutIndex(first)) {
        address = record.addrValue;
        loads = 1;
        position = i - 1;
        return true;
      }
      if (isPlainBaseMemory(first) && record.argument2.kind == ASMU::kConstant && record.immediate == 0) {
        reg = first.baseRegister;
        loads = 1;
        position = i - 1;
        return true;
      }
      return false;
    }
  }
  return false;
}

// Counts the memory reads between the origin and the flag's value. For a byte loaded from [rip+X]
// and then tested, loads goes from 0 to 1 and the address is X. For a pointer loaded from [rip+G]
// and then compared through as [reg], findCompare() already set loads to 1, so it becomes 2 with
// address G.
bool JVMIsAliveBugScanner::traceRegValue(int32_t reg, int from, uint64_t& address, int& loads) const {
  if (address != 0) return true;
  for (int i = from; i >= 0; --i) {
    const DisasmRecord& record = history_[static_cast<size_t>(i)];
    const DisasmOperand& first = record.argument1;
    const DisasmOperand& second = record.argument2;
    if (!isGeneralRegister(first) || (first.kind & 0xFFFF) != reg || !(first.accessMode & ASMU::kWrite))
      continue;
    if (record.category == ASMU::kMiscellaneous && kindOf(record) == ArchASM::kLoadEffectiveAddress) {
      if (!isRipRelativeWithoutIndex(second)) return false;
      // An address load computes the address without reading memory, so loads stays unchanged.
      address = record.addrValue;
      return true;
    }
    if (record.category != ASMU::kDataTransfer || !isTransferLoad(record)) return false;
    if (isRipRelativeWithoutIndex(second)) {
      address = record.addrValue;
      ++loads;
      return true;
    }
    // A load through another register must keep its width; a widening one ends the trace.
    if (!isPlainBaseMemory(second) || second.size != first.size) return false;
    ++loads;
    reg = second.baseRegister;
  }
  return address != 0;
}

bool JVMIsAliveBugScanner::processPostCall(const unsigned char*& next) {
  const DisasmRecord& record = history_.back();
  if (followNotEqual_ && record.category == ASMU::kControlTransfer &&
      record.branchType == ASMU::kJumpIfNotEqual) {
    next = toCode(record.addrValue);
    return false;
  }
  if (record.category != ASMU::kDataTransfer || !isTransferLoad(record)) return false;
  const DisasmOperand& first = record.argument1;
  const DisasmOperand& second = record.argument2;
  uint64_t address = 0;
  // The store itself counts as the one access, so a direct rip-relative store needs no pointer
  // read.
  int loads = 1;
  if (isRipRelativeWithoutIndex(first) && isGeneralRegister(second)) {
    address = record.addrValue;
  } else if (isPlainBaseMemory(first) && second.kind == ASMU::kConstant && record.immediate == 0) {
    // Starts at the instruction before the store; if the store is the first one since the call,
    // there is nothing to trace.
    int before = static_cast<int>(history_.size()) - 2;
    if (before < 0 || !traceRegValue(first.baseRegister, before, address, loads)) return false;
  } else {
    return false;
  }
  profileAddress_ = derefAddress(address, loads);
  // Operand sizes are in bits, so a 32-bit store gives 4 bytes. Keeping the smallest width seen
  // limits how much a caller overwrites.
  unsigned bytes = static_cast<unsigned>(first.size / 8);
  if (bytes < smallestStore_) smallestStore_ = bytes;
  return true;
}

unsigned char* JVMIsAliveBugScanner::getOnly(const std::set<uint64_t>& candidates) {
  return candidates.size() == 1 ? reinterpret_cast<unsigned char*>(*candidates.begin()) : nullptr;
}

void JVMIsAliveBugScanner::checkMultiplicity(const std::set<uint64_t>& candidates, const char* name) {
  if (candidates.size() <= 1) return;
  std::string line = std::string("IAC Failed: Too many \"") + name + "\" offsets found:";
  for (uint64_t address : candidates) {
    char text[24];
    std::snprintf(text, sizeof text, " 0x%" PRIx64, address);
    line += text;
  }
  Zor::VM::Instance::inst()->zorError(line, false);
}

uint64_t JVMIsAliveBugScanner::derefAddress(uint64_t address, int n) {
  // Starts at 1 because the last load reads the flag itself, whose address is wanted, not its
  // value. With n = 2 one pointer is read; with n = 1 the address returns unchanged. A null
  // pointer on the way ends the chase and is returned as 0.
  for (int i = 1; i < n && address != 0; ++i) {
    std::memcpy(&address, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof address);
  }
  return address;
}
