#pragma once

// A readable listing of a loaded method's bytecode, inserted instructions
// included: one line per instruction with its byte position, its index,
// its mnemonic and its operands.

#include <cstdio>
#include <string>

#include "instrumentation/blitu/BLITUInstructionHandler.h"
#include "instrumentation/blitu/BLITUMethodCode.h"
#include "instrumentation/blitu/RawConstPool.h"

namespace Zor {
class Method;
}

class MemoryMethodPrinter : public BLITUInstructionHandler {
 public:
  static const char* const OpcodesNames[256];

  // Null: lines go to the application log.
  explicit MemoryMethodPrinter(FILE* out) : out_(out) {}

  void printMethodBytecode(Zor::Method& method);
  // The listing of code already read.
  void printMethodBytecode(const BLITUMethodCode& code);

  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;

  void logError(const std::string& text);
  void logInfo(const std::string& text);

 private:
  int index_ = 0;
  int position_ = 0;
  RawConstPool pool_;
  FILE* out_;
};
