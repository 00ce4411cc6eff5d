/*
 * Adds one to a running index for each instruction event and hands the event on unchanged. Every
 * override calls counted() first, which runs the subclass hook, raises the count and only then
 * lets the base visitor pass the instruction along. With five instructions counted, the hook sees
 * count() as 5, and the visitors further down run when it is already 6. The base methods are
 * called by qualified name, since a plain call would come back to the same override and recurse.
 */
#include "instrumentation/visitors/InstructionCountingVisitor.h"

void InstructionCountingVisitor::loadLocal(const RUD::Java::Type& type, RUD::u2 index) {
  counted();
  RUD::CodeVisitor::loadLocal(type, index);
}

void InstructionCountingVisitor::storeLocal(const RUD::Java::Type& type, RUD::u2 index) {
  counted();
  RUD::CodeVisitor::storeLocal(type, index);
}

// One instruction whatever the operands' size: a slot above 255 or a delta beyond a byte needs the
// wide form in a class file, but still takes a single index.
void InstructionCountingVisitor::increment(RUD::u2 index, int16_t delta) {
  counted();
  RUD::CodeVisitor::increment(index, delta);
}

// The overloads of loadConstant are separate virtual methods picked by the argument's type, so
// each kind of constant needs its own override to be counted.
void InstructionCountingVisitor::loadConstant(std::string_view value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::ConstantClass& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::ConstantMethodType& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::ConstantMethodHandle& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::ConstantDynamic& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::Byte& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::Short& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::Int& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

// A long takes two stack slots but is one instruction, so the index rises by one; the same holds
// for a double.
void InstructionCountingVisitor::loadConstant(const RUD::Java::Long& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::Float& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::Double& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::loadConstant(const RUD::Java::ConstObjectType& value) {
  counted();
  RUD::CodeVisitor::loadConstant(value);
}

void InstructionCountingVisitor::arrayLength() {
  counted();
  RUD::CodeVisitor::arrayLength();
}

void InstructionCountingVisitor::arrayLoad(const RUD::Java::Type& type) {
  counted();
  RUD::CodeVisitor::arrayLoad(type);
}

void InstructionCountingVisitor::arrayStore(const RUD::Java::Type& type) {
  counted();
  RUD::CodeVisitor::arrayStore(type);
}

void InstructionCountingVisitor::negate(const RUD::Java::Type& type) {
  counted();
  RUD::CodeVisitor::negate(type);
}

void InstructionCountingVisitor::binaryArithmetic(RUD::Opcodes::Value opcode) {
  counted();
  RUD::CodeVisitor::binaryArithmetic(opcode);
}

// One call is one count for any pair of types; the count follows visitor events, not the
// conversion steps a pair may need.
void InstructionCountingVisitor::castPrimitive(const RUD::Java::Type& from, const RUD::Java::Type& to) {
  counted();
  RUD::CodeVisitor::castPrimitive(from, to);
}

void InstructionCountingVisitor::castObject(const RUD::ConstantClass& type) {
  counted();
  RUD::CodeVisitor::castObject(type);
}

void InstructionCountingVisitor::methodReturn(const RUD::Java::Type& type) {
  counted();
  RUD::CodeVisitor::methodReturn(type);
}

// The target is a label, not an index, so instructions inserted before it do not make it stale.
// The count follows code order and not execution: a backward jump of a loop adds one, however
// often the loop runs.
void InstructionCountingVisitor::jump(RUD::LabelId target) {
  counted();
  RUD::CodeVisitor::jump(target);
}

void InstructionCountingVisitor::conditionalJump(RUD::Opcodes::Value opcode, RUD::LabelId target) {
  counted();
  RUD::CodeVisitor::conditionalJump(opcode, target);
}

void InstructionCountingVisitor::newObject(const RUD::ConstantClass& type, bool array) {
  counted();
  RUD::CodeVisitor::newObject(type, array);
}

void InstructionCountingVisitor::newPrimArray(const RUD::Java::Type& type) {
  counted();
  RUD::CodeVisitor::newPrimArray(type);
}

// A single instruction makes all the dimensions, so an array of three dimensions adds one, not
// three.
void InstructionCountingVisitor::newDimArray(const RUD::ConstantClass& type, RUD::u1 dimensions) {
  counted();
  RUD::CodeVisitor::newDimArray(type, dimensions);
}

// Interface and class method references have separate overloads, and both must count. The opcode
// is passed on without being looked at.
void InstructionCountingVisitor::invoke(RUD::Opcodes::Value opcode,
                                        const RUD::ConstantInterfaceMethodRef& method) {
  counted();
  RUD::CodeVisitor::invoke(opcode, method);
}

void InstructionCountingVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) {
  counted();
  RUD::CodeVisitor::invoke(opcode, method);
}

void InstructionCountingVisitor::invoke(const RUD::ConstantInvokeDynamic& site) {
  counted();
  RUD::CodeVisitor::invoke(site);
}

void InstructionCountingVisitor::stackManipulation(RUD::Opcodes::Value opcode) {
  counted();
  RUD::CodeVisitor::stackManipulation(opcode);
}

// Entering and leaving a monitor are two events, so a synchronized block adds at least two.
void InstructionCountingVisitor::monitor(RUD::Opcodes::Value opcode) {
  counted();
  RUD::CodeVisitor::monitor(opcode);
}

void InstructionCountingVisitor::throwException() {
  counted();
  RUD::CodeVisitor::throwException();
}

void InstructionCountingVisitor::compare(RUD::Opcodes::Value opcode) {
  counted();
  RUD::CodeVisitor::compare(opcode);
}

void InstructionCountingVisitor::compareType(const RUD::ConstantClass& type) {
  counted();
  RUD::CodeVisitor::compareType(type);
}

void InstructionCountingVisitor::getField(const RUD::ConstantFieldRef& field, bool isStatic) {
  counted();
  RUD::CodeVisitor::getField(field, isStatic);
}

void InstructionCountingVisitor::setField(const RUD::ConstantFieldRef& field, bool isStatic) {
  counted();
  RUD::CodeVisitor::setField(field, isStatic);
}

// A nop does nothing when run but has a place in the code, so leaving it out would shift every
// later index.
void InstructionCountingVisitor::nop() {
  counted();
  RUD::CodeVisitor::nop();
}

// The whole table is one instruction: three keys and a default still add one. The vectors go on by
// reference, so the next visitor works on the caller's own and not on copies.
void InstructionCountingVisitor::switchCase(std::vector<int32_t>& keys, std::vector<RUD::LabelId>& targets,
                                            RUD::LabelId defaultTarget) {
  counted();
  RUD::CodeVisitor::switchCase(keys, targets, defaultTarget);
}

// The subroutine's instructions are counted once, where they stand in the code, and not again for
// each jsr that reaches them.
void InstructionCountingVisitor::jsr(RUD::LabelId target) {
  counted();
  RUD::CodeVisitor::jsr(target);
}

void InstructionCountingVisitor::ret(RUD::u2 index) {
  counted();
  RUD::CodeVisitor::ret(index);
}
