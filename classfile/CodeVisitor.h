#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "classfile/ConstPool.h"
#include "classfile/Frame.h"
#include "classfile/JavaTypes.h"
#include "classfile/Opcodes.h"

namespace RUD {

// The calls of method bytecode, one per instruction and one per label
// position, in code order. Every instruction and label call passes itself on
// to the next visitor by default, so a visitor overrides only what it changes.
class CodeVisitor {
 public:
  struct VisitError {};

  CodeVisitor() = default;
  explicit CodeVisitor(CodeVisitor& n) : next(&n) {}
  CodeVisitor(const CodeVisitor&) = delete;
  CodeVisitor& operator=(const CodeVisitor&) = delete;

  virtual void begin();
  virtual void loadLocal(const Java::Type& type, u2 index);
  virtual void storeLocal(const Java::Type& type, u2 index);
  virtual void increment(u2 index, int16_t delta);
  // The text of a string constant: a view, valid for the call only (the
  // decoder passes the pool's own text, no copy). Keep a copy to use it later.
  virtual void loadConstant(std::string_view value);
  virtual void loadConstant(const ConstantClass& value);
  virtual void loadConstant(const ConstantMethodType& value);
  virtual void loadConstant(const ConstantMethodHandle& value);
  virtual void loadConstant(const ConstantDynamic& value);
  virtual void loadConstant(const Java::Byte& value);
  virtual void loadConstant(const Java::Short& value);
  virtual void loadConstant(const Java::Int& value);
  virtual void loadConstant(const Java::Long& value);
  virtual void loadConstant(const Java::Float& value);
  virtual void loadConstant(const Java::Double& value);
  virtual void loadConstant(const Java::ConstObjectType& value);
  virtual void arrayLength();
  virtual void arrayLoad(const Java::Type& type);
  virtual void arrayStore(const Java::Type& type);
  virtual void negate(const Java::Type& type);
  virtual void binaryArithmetic(Opcodes::Value opcode);
  virtual void castPrimitive(const Java::Type& from, const Java::Type& to);
  virtual void castObject(const ConstantClass& type);
  virtual void methodReturn(const Java::Type& type);
  virtual void jump(LabelId target);
  virtual void conditionalJump(Opcodes::Value opcode, LabelId target);
  virtual void newObject(const ConstantClass& type, bool array);
  virtual void newPrimArray(const Java::Type& type);
  virtual void newDimArray(const ConstantClass& type, u1 dimensions);
  virtual void invoke(Opcodes::Value opcode, const ConstantInterfaceMethodRef& method);
  virtual void invoke(Opcodes::Value opcode, const ConstantMethodRef& method);
  virtual void invoke(const ConstantInvokeDynamic& site);
  virtual void stackManipulation(Opcodes::Value opcode);
  virtual void monitor(Opcodes::Value opcode);
  virtual void throwException();
  virtual void compare(Opcodes::Value opcode);
  virtual void compareType(const ConstantClass& type);
  virtual void getField(const ConstantFieldRef& field, bool isStatic);
  virtual void setField(const ConstantFieldRef& field, bool isStatic);
  virtual void nop();
  // Keys ascending, one target per key. Taken by reference: the writer takes
  // the vectors over.
  virtual void switchCase(std::vector<int32_t>& keys, std::vector<LabelId>& targets, LabelId defaultTarget);
  virtual void jsr(LabelId target);
  virtual void ret(u2 index);
  // The frame is Frame::Invalid where no stack-map frame applies. Taken by
  // reference: the writer takes its content over, so pass a copy to keep it.
  virtual void label(LabelId label, Frame& frame);
  virtual void end();
  virtual void onError(const VisitError& error);
  virtual ~CodeVisitor() = default;

  // Answered by the end of the chain: the code's writer, or nothing.
  virtual LabelId newLabel();
  virtual Frame baseFrame();
  virtual void addAncestor(CodeVisitor* visitor);
  virtual void removeParent(CodeVisitor* visitor);
  virtual void setPool(ConstPool* p);

  // Frees the chain from here on, the last member first.
  void release();

  // Pool entries for visitors that build instructions; the kind's placeholder
  // when there is no pool or the pool is full.
  const ConstantClass& classRef(const std::string& name);
  const ConstantFieldRef& fieldRef(const std::string& owner, const std::string& name,
                                   const std::string& descriptor);
  const ConstantMethodRef& methodRef(const std::string& owner, const std::string& name,
                                     const std::string& descriptor);
  const ConstantInterfaceMethodRef& interfaceMethodRef(const std::string& owner, const std::string& name,
                                                       const std::string& descriptor);
  const ConstantMethodType& methodType(const std::string& descriptor);
  const ConstantMethodHandle& methodHandle(u1 referenceKind, u2 referenceIndex);
  const ConstantDynamic& constDynamic(u2 bootstrapMethodIndex, const std::string& name,
                                      const std::string& descriptor);
  const ConstantInvokeDynamic& invokeDynamic(u2 bootstrapMethodIndex, const std::string& name,
                                             const std::string& descriptor);
  const ConstantString& constString(const std::string& value);
  const ConstantInteger& constInteger(int32_t value);
  const ConstantLong& constLong(int64_t value);
  const ConstantFloat& constFloat(float value);
  const ConstantDouble& constDouble(double value);

  CodeVisitor* next = nullptr;
  ConstPool* pool = nullptr;

 private:
  template <typename T>
  const T& entry(int index) const {
    return pool == nullptr || index == -1 ? T::Invalid : pool->get<T>(static_cast<u2>(index));
  }
};

// The base of a Code: owns the code's writer, and says whether a rewriting
// visit or a generator is using it.
class CodeBuilder {
 public:
  enum State { Visiting = 0, Idle = 1, Building = 2 };

  CodeBuilder() = default;
  virtual ~CodeBuilder();
  CodeBuilder(const CodeBuilder&) = delete;
  CodeBuilder& operator=(const CodeBuilder&) = delete;

  CodeVisitor* writer = nullptr;
  State state = Idle;

 protected:
  // Set when the writer lives in the class's memory: destroyed, not deleted.
  bool writerInArena = false;
};

}  // namespace RUD
