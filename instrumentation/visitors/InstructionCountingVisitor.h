#pragma once

// Counts the instructions that pass through it on their way down a
// rewriting chain: placed in front of the code's writer it gives each
// instruction's index in the new code. A subclass may act before each
// instruction it counts.

#include <cstdint>
#include <string_view>
#include <vector>

#include "classfile/CodeVisitor.h"

class InstructionCountingVisitor : public RUD::CodeVisitor {
 public:
  InstructionCountingVisitor() = default;
  explicit InstructionCountingVisitor(RUD::CodeVisitor& next) : RUD::CodeVisitor(next) {}

  // Instructions counted so far: the index the next one gets.
  int count() const { return count_; }

  void loadLocal(const RUD::Java::Type& type, RUD::u2 index) override;
  void storeLocal(const RUD::Java::Type& type, RUD::u2 index) override;
  void increment(RUD::u2 index, int16_t delta) override;
  void loadConstant(std::string_view value) override;
  void loadConstant(const RUD::ConstantClass& value) override;
  void loadConstant(const RUD::ConstantMethodType& value) override;
  void loadConstant(const RUD::ConstantMethodHandle& value) override;
  void loadConstant(const RUD::ConstantDynamic& value) override;
  void loadConstant(const RUD::Java::Byte& value) override;
  void loadConstant(const RUD::Java::Short& value) override;
  void loadConstant(const RUD::Java::Int& value) override;
  void loadConstant(const RUD::Java::Long& value) override;
  void loadConstant(const RUD::Java::Float& value) override;
  void loadConstant(const RUD::Java::Double& value) override;
  void loadConstant(const RUD::Java::ConstObjectType& value) override;
  void arrayLength() override;
  void arrayLoad(const RUD::Java::Type& type) override;
  void arrayStore(const RUD::Java::Type& type) override;
  void negate(const RUD::Java::Type& type) override;
  void binaryArithmetic(RUD::Opcodes::Value opcode) override;
  void castPrimitive(const RUD::Java::Type& from, const RUD::Java::Type& to) override;
  void castObject(const RUD::ConstantClass& type) override;
  void methodReturn(const RUD::Java::Type& type) override;
  void jump(RUD::LabelId target) override;
  void conditionalJump(RUD::Opcodes::Value opcode, RUD::LabelId target) override;
  void newObject(const RUD::ConstantClass& type, bool array) override;
  void newPrimArray(const RUD::Java::Type& type) override;
  void newDimArray(const RUD::ConstantClass& type, RUD::u1 dimensions) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantInterfaceMethodRef& method) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  void invoke(const RUD::ConstantInvokeDynamic& site) override;
  void stackManipulation(RUD::Opcodes::Value opcode) override;
  void monitor(RUD::Opcodes::Value opcode) override;
  void throwException() override;
  void compare(RUD::Opcodes::Value opcode) override;
  void compareType(const RUD::ConstantClass& type) override;
  void getField(const RUD::ConstantFieldRef& field, bool isStatic) override;
  void setField(const RUD::ConstantFieldRef& field, bool isStatic) override;
  void nop() override;
  void switchCase(std::vector<int32_t>& keys, std::vector<RUD::LabelId>& targets,
                  RUD::LabelId defaultTarget) override;
  void jsr(RUD::LabelId target) override;
  void ret(RUD::u2 index) override;

 protected:
  // Runs before the instruction at index count() is passed on; what it
  // passes to next itself is not counted here.
  virtual void beforeInstruction() {}

 private:
  void counted() {
    beforeInstruction();
    ++count_;
  }

  int count_ = 0;
};
