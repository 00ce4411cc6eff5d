#pragma once

// Walks x86-64 machine code in this process's memory one instruction at a
// time and hands each instruction to a handler. The walker adds what the
// decoder lacks: a length for bytes it cannot decode (so the walk goes on
// past them), jumps the handler asks for, and a stop rule for walks of
// unknown length (the second function prologue, a push of RBP at a 16-byte
// boundary).

#include <cstdint>

#include "jvm/hotspot/ASMDisasm.h"

namespace ASMU {

// For each byte that follows a VEX prefix: 0 no ModRM byte; 2 ModRM; 3 ModRM
// and an 8-bit immediate; 4 ModRM, plus an 8-bit immediate in the three-byte
// form with opcode map 3; 5 ModRM, plus an 8-bit immediate in the three-byte form.
extern const uint8_t opcodesSizes[256];

class ASMInstructionHandler {
 public:
  virtual ~ASMInstructionHandler() = default;
  // Once before the first decode; may set the record's options.
  virtual void prepareForWalk(DisasmRecord& record) {}
  // Bytes the decoder could not read, with the walker's length; false stops the walk.
  virtual bool processUnknownInstruction(int length, const unsigned char* address) = 0;
  virtual bool processInstruction(const DisasmRecord& record, int length, const unsigned char* address) {
    return false;
  }
  // The walker calls this one. A non-null next makes the walk continue there;
  // false stops it.
  virtual bool processInstruction(const DisasmRecord& record, int length, const unsigned char* address,
                                  const unsigned char*& next) {
    bool goOn = processInstruction(record, length, address);
    if (goOn) next = nullptr;
    return goOn;
  }
  // Once when the walk ends.
  virtual void prepareForReturningHome() {}
};

class ASMInstructionWalker {
 public:
  // A length of -1 walks until the handler stops or the stop rule applies.
  static void walk(ASMInstructionHandler* handler, const unsigned char* start, int length);
  // The length of the undecodable instruction at record->eip, reading no
  // further than its security block allows.
  static int handleUnknownOpcode(DisasmRecord* record);
};

}  // namespace ASMU
