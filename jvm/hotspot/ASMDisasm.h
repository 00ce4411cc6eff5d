#pragma once

// The instruction record of the machine-code walker and the decoder behind
// it (Zydis). The record describes one decoded x86-64 instruction with the
// codes the walker's handlers test: categories, branch kinds, operand kinds
// and register bits as listed below.

#include <cstdint>

namespace ASMU {

// Instruction categories (general-purpose instructions).
enum Category : int32_t {
  kDataTransfer = 0x10001,
  kArithmetic = 0x10002,
  kLogical = 0x10003,
  kShiftRotate = 0x10004,
  kBitByte = 0x10005,
  kControlTransfer = 0x10006,
  kStringInstruction = 0x10007,
  kMiscellaneous = 0x1000C,
};

// Branch kinds: a conditional jump and its negation have opposite signs.
enum BranchType : int32_t {
  kJumpIfEqual = 3,
  kJumpIfNotEqual = -3,
  kJump = 11,
  kCall = 12,
  kReturn = 13,
};

// Operand kinds. A general register is kGeneralRegister plus its register
// bit (RAX 0x1, RCX 0x2, ... RBP 0x20, ... R15 0x8000).
enum OperandKind : int32_t {
  kNoOperand = 0,
  kRegister = 0x20000000,
  kGeneralRegister = 0x20020000,
  kMemory = 0x40000000,
  kRipRelative = 0x44000000,
  kConstant = static_cast<int32_t>(0x88000000u),
};

constexpr int32_t kRegisterRbp = 0x20;
constexpr int32_t kRead = 1;
constexpr int32_t kWrite = 2;

struct DisasmOperand {
  int32_t kind = kNoOperand;
  int32_t size = 0;  // bits
  int32_t accessMode = 0;
  int32_t baseRegister = 0;  // register bits; 0 without a base
  int32_t indexRegister = 0;
  int32_t scale = 0;  // 0 without an index
  int64_t displacement = 0;
};

// Option bits of the record: the instruction text is produced only when a
// syntax is asked for.
constexpr uint64_t kTabulation = 0x1;
constexpr uint64_t kAttSyntax = 0x400;
constexpr uint64_t kIntelSyntax = 0x800;

struct DisasmRecord {
  // Set by the caller.
  const unsigned char* eip = nullptr;  // the bytes to decode
  uint64_t virtualAddr = 0;            // the address the instruction is reported at
  uint32_t securityBlock = 0;          // bytes that may be read at eip; 0 for no limit
  int32_t archi = 64;
  uint64_t options = 0;
  // Set by each decode.
  char completeInstr[96] = {};
  int32_t category = 0;
  int32_t opcode = 0;  // one byte, 0x0Fxx for the two-byte map (0xFB6 movzx)
  int32_t branchType = 0;
  uint64_t addrValue = 0;  // absolute branch target or RIP-relative memory address
  int64_t immediate = 0;
  DisasmOperand argument1;  // destination first; a push's stored value is argument2
  DisasmOperand argument2;
  DisasmOperand argument3;
};

// Decodes the instruction at record.eip: its length, or -1 when the bytes are
// not a valid instruction.
int disassemble(DisasmRecord& record);

}  // namespace ASMU
