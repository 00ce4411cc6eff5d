/*
 * Sets three flags as the instructions of a method are visited. The callbacks only ever set a flag
 * and never clear one, so the order of instructions does not matter, an answer of false holds only
 * after the whole code was visited, and each method needs a fresh object.
 */
#include "instrumentation/OptChecks.h"

void OptChecks::arrayLength() {
  mayThrow = true;
}

void OptChecks::arrayLoad(const RUD::Java::Type&) {
  mayThrow = true;
}

void OptChecks::arrayStore(const RUD::Java::Type&) {
  mayThrow = true;
  // An array store sets both flags: it can fail on a null array or a bad index, and it also stores
  // a value.
  hasStores = true;
}

void OptChecks::storeLocal(const RUD::Java::Type&, RUD::u2) {
  hasStores = true;
}

void OptChecks::castObject(const RUD::ConstantClass&) {
  mayThrow = true;
}

void OptChecks::newObject(const RUD::ConstantClass&, bool) {
  mayThrow = true;
}

void OptChecks::newPrimArray(const RUD::Java::Type&) {
  mayThrow = true;
}

void OptChecks::newDimArray(const RUD::ConstantClass&, RUD::u1) {
  mayThrow = true;
}

void OptChecks::invoke(RUD::Opcodes::Value, const RUD::ConstantInterfaceMethodRef&) {
  mayThrow = true;
  hasInvokes = true;
}

void OptChecks::invoke(RUD::Opcodes::Value, const RUD::ConstantMethodRef&) {
  mayThrow = true;
  hasInvokes = true;
}

void OptChecks::invoke(const RUD::ConstantInvokeDynamic&) {
  mayThrow = true;
  hasInvokes = true;
}

void OptChecks::monitor(RUD::Opcodes::Value) {
  mayThrow = true;
}

void OptChecks::throwException() {
  mayThrow = true;
}

void OptChecks::getField(const RUD::ConstantFieldRef&, bool) {
  mayThrow = true;
}

void OptChecks::setField(const RUD::ConstantFieldRef&, bool) {
  mayThrow = true;
}

// Operands are not looked at: an idiv by a constant 2 sets the flag, an iadd leaves it as it was.
void OptChecks::binaryArithmetic(RUD::Opcodes::Value opcode) {
  // Integer division by zero throws; floating-point division does not.
  if (opcode == RUD::Opcodes::idiv || opcode == RUD::Opcodes::ldiv || opcode == RUD::Opcodes::irem ||
      opcode == RUD::Opcodes::lrem) {
    mayThrow = true;
  }
}
