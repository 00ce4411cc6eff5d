#pragma once

// One pass over a method's code that tells whether any instruction may raise
// an exception and whether the method stores anything (to a local or an
// array element). A short method that does neither needs no frame tracking:
// there is nothing for a hit to capture in it.

#include "classfile/CodeVisitor.h"

class OptChecks : public RUD::CodeVisitor {
 public:
  OptChecks() = default;

  void arrayLength() override;
  void arrayLoad(const RUD::Java::Type& type) override;
  void arrayStore(const RUD::Java::Type& type) override;
  void storeLocal(const RUD::Java::Type& type, RUD::u2 index) override;
  void castObject(const RUD::ConstantClass& type) override;
  void newObject(const RUD::ConstantClass& type, bool array) override;
  void newPrimArray(const RUD::Java::Type& type) override;
  void newDimArray(const RUD::ConstantClass& type, RUD::u1 dimensions) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantInterfaceMethodRef& method) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  void invoke(const RUD::ConstantInvokeDynamic& site) override;
  void monitor(RUD::Opcodes::Value opcode) override;
  void throwException() override;
  void getField(const RUD::ConstantFieldRef& field, bool isStatic) override;
  void setField(const RUD::ConstantFieldRef& field, bool isStatic) override;
  void binaryArithmetic(RUD::Opcodes::Value opcode) override;

  bool mayThrow = false;
  bool hasStores = false;
  bool hasInvokes = false;
};
