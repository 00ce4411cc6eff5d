#pragma once

// One bytecode scanner: the walker hands it the method's instructions in
// code order. Instructions the resolvers recognise as inserted by the agent
// go to skippedInstruction, the method's own ones to processInstruction.
class BLITUInstructionHandler {
 public:
  virtual ~BLITUInstructionHandler() = default;

  // False refuses the walk before its first instruction.
  virtual bool prepareForWalk() { return true; }
  // opcode, the opcode byte (operands follow it), the instruction's length.
  // False ends the walk, successfully.
  virtual bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) = 0;
  virtual bool skippedInstruction(unsigned char /*opcode*/, const unsigned char* /*code*/,
                                  unsigned short /*length*/) {
    return true;
  }
  // The last n instructions passed on belonged to an inserted call.
  virtual void skipInstructionInRetrospect(unsigned int /*n*/) {}
  // Once, after a walk that did not fail.
  virtual void prepareForReturningHome() {}
};
