#pragma once

// Describes one instruction of a loaded method by content for the agent's
// Java side, which finds the same instruction in the class's stored bytes:
// the instruction's hash and how often it occurs back to the nearest call
// into the application before it, and on to the nearest one after it.

#include <memory>
#include <string>
#include <vector>

#include "classfile/ClassParser.h"
#include "instrumentation/blitu/BLITUInstructionHandler.h"
#include "instrumentation/blitu/BLITUMethodCode.h"
#include "instrumentation/blitu/OpcodeHash.h"

namespace Zor {
class Method;
}

class MemoryMethodAnalyzer : public ClassParser, public BLITUInstructionHandler {
 public:
  MemoryMethodAnalyzer(Zor::Method& method, int targetIndex);
  // The same over code already read (the owner keeps it alive).
  MemoryMethodAnalyzer(const BLITUMethodCode& code, int targetIndex);
  ~MemoryMethodAnalyzer() override;

  OpcodeIdentifier analyze();
  // Another target over the pool analyze parsed.
  OpcodeIdentifier convertBytecodeToInstructions(int targetIndex);
  void hashOpcode(const unsigned char* code, short length, OpcodeHash& out);
  void readFromConstantPool(int index, std::vector<std::string>& texts, std::vector<long long>& numbers);

  bool shouldReadConstantPoolSize(ClassFile*) override { return false; }
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;

 private:
  void readEntry(int index, std::vector<std::string>& texts, std::vector<long long>& numbers, int depth);
  bool isAnchor(const OpcodeHash& hash) const;

  Zor::Method* method_;
  BLITUMethodCode code_;
  bool haveCode_;
  int target_;
  std::unique_ptr<ClassFile> entries_;
  int seen_ = 0;
  int position_ = 0;
  OpcodeHash current_;
  std::vector<OpcodeHash> before_;
  std::vector<OpcodeHash> after_;
};
