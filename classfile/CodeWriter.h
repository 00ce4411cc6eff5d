#pragma once

#include <map>
#include <vector>

#include "classfile/CodeBuffer.h"
#include "classfile/CodeVisitor.h"

namespace RUD {

// The end of every rewriting chain: encodes each call into the code buffer's
// draft, records every label field for the offset calculator, and turns the
// frames given at labels into stack-map entries of the smallest form.
// max_stack and max_locals are never computed here.
class CodeWriter final : public CodeVisitor {
 public:
  explicit CodeWriter(CodeBuffer& b)
      : buffer(b),
        draftCalculator(b.arena()),
        pendingFrame(Frame::invalidIn(b.context())),
        lastFrame(Frame::invalidIn(b.context())),
        frames(ArenaAllocator<StackMapFrame*>(b.arena())) {}

  void begin() override;
  void loadLocal(const Java::Type& type, u2 index) override;
  void storeLocal(const Java::Type& type, u2 index) override;
  void increment(u2 index, int16_t delta) override;
  void loadConstant(std::string_view value) override;
  void loadConstant(const ConstantClass& value) override;
  void loadConstant(const ConstantMethodType& value) override;
  void loadConstant(const ConstantMethodHandle& value) override;
  void loadConstant(const ConstantDynamic& value) override;
  void loadConstant(const Java::Byte& value) override;
  void loadConstant(const Java::Short& value) override;
  void loadConstant(const Java::Int& value) override;
  void loadConstant(const Java::Long& value) override;
  void loadConstant(const Java::Float& value) override;
  void loadConstant(const Java::Double& value) override;
  void loadConstant(const Java::ConstObjectType& value) override;
  void arrayLength() override;
  void arrayLoad(const Java::Type& type) override;
  void arrayStore(const Java::Type& type) override;
  void negate(const Java::Type& type) override;
  void binaryArithmetic(Opcodes::Value opcode) override;
  void castPrimitive(const Java::Type& from, const Java::Type& to) override;
  void castObject(const ConstantClass& type) override;
  void methodReturn(const Java::Type& type) override;
  void jump(LabelId target) override;
  void conditionalJump(Opcodes::Value opcode, LabelId target) override;
  void newObject(const ConstantClass& type, bool array) override;
  void newPrimArray(const Java::Type& type) override;
  void newDimArray(const ConstantClass& type, u1 dimensions) override;
  void invoke(Opcodes::Value opcode, const ConstantInterfaceMethodRef& method) override;
  void invoke(Opcodes::Value opcode, const ConstantMethodRef& method) override;
  void invoke(const ConstantInvokeDynamic& site) override;
  void stackManipulation(Opcodes::Value opcode) override;
  void monitor(Opcodes::Value opcode) override;
  void throwException() override;
  void compare(Opcodes::Value opcode) override;
  void compareType(const ConstantClass& type) override;
  void getField(const ConstantFieldRef& field, bool isStatic) override;
  void setField(const ConstantFieldRef& field, bool isStatic) override;
  void nop() override;
  void switchCase(std::vector<int32_t>& keys, std::vector<LabelId>& targets, LabelId defaultTarget) override;
  void jsr(LabelId target) override;
  void ret(u2 index) override;
  void label(LabelId label, Frame& frame) override;
  void end() override;
  ~CodeWriter() override;

  LabelId newLabel() override { return buffer.newLabel(); }
  Frame baseFrame() override { return buffer.generateBaseFrame(); }

  // The stack-map entry for `frame` after `previous`: the smallest form,
  // else a full frame. Owned by the caller.
  static StackMapFrame* calcFramesDiff(LabelsMapper* mapper, const Frame& previous, const Frame& frame);
  // That entry's kind, and the entry made in that form.
  static FrameForm formOf(const ConstPool* pool, const Frame& previous, const Frame& frame);
  static StackMapFrame* makeFrame(LabelsMapper* mapper, const FrameForm& form, const Frame& frame);
  // Verification types as the JVM sees them: an uninitialized type is its
  // `new` instruction, so two of them differ when their labels differ; an
  // object type without a pool index equals one of the same class name.
  static bool isEqual(const VerificationType& a, const VerificationType& b);
  static bool isEqual(const VerificationTypes& a, const VerificationTypes& b);
  static bool isEqual(const VerificationTypes& a, const VerificationTypes& b, size_t count);
  // The same, an object entry without a name taking its class constant's.
  static bool isEqual(const ConstPool* pool, const VerificationType& a, const VerificationType& b);
  static bool isEqual(const ConstPool* pool, const VerificationTypes& a, const VerificationTypes& b,
                      size_t count);
  static bool isU1(int32_t value) { return value >= 0 && value < 256; }
  // Gives a pool index to every class the entry lists by name only.
  static void givePoolIndices(ConstPool* pool, StackMapFrame& entry);
  static u1 calcNumArgs(std::string_view descriptor);

 private:
  // Every instruction written passes here: inline. The draft's bytes are
  // written through a cursor over storage sized ahead (one check per field
  // instead of a bounds and error check per byte); end() trims them to what
  // was written.
  unsigned char* room(size_t n) {
    if (static_cast<size_t>(limit - cursor) < n) grow(n);
    unsigned char* at = cursor;
    cursor += n;
    return at;
  }
  void op(u1 opcode) { *room(1) = opcode; }
  void u2Out(u2 v) {
    unsigned char* at = room(2);
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
  }
  void u4Out(u4 v) {
    unsigned char* at = room(4);
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
  }
  // An opcode and its two-byte operand, in one room.
  void opU2(u1 opcode, u2 v) {
    unsigned char* at = room(3);
    at[0] = opcode;
    at[1] = static_cast<unsigned char>(v >> 8);
    at[2] = static_cast<unsigned char>(v);
  }
  int32_t position() const { return static_cast<int32_t>(cursor - base); }
  // Before the `new` the decoder passes on is written here: when code was
  // written between the label at its offset and here, the `new` gets a label
  // of its own for the uninitialized types that name it.
  void placeNewInstruction(u2 classIndex);
  void grow(size_t n);
  // Hands what was written to the draft.
  void trimDraft();
  // Gives the class's draft buffer back, its length kept.
  void giveBackWork();
  void reference(int32_t instruction, LabelId target, LabelRef::Type type, bool wide);
  void poolForm(int index, const char* what);
  // The index of the String constant with that text, added when missing.
  int addedString(std::string_view text);
  // An int no iconst form holds: an ldc of its Integer constant.
  void pooledInt(int32_t value);
  void widePoolForm(int index, const char* what);
  // False, with the error recorded, when the entry has no pool index.
  bool indexed(int index, const char* what) { return (index >= 0 && index != 0xFFFF) || notIndexed(what); }
  bool notIndexed(const char* what);
  // A kind the tables do not hold: the draft is marked broken, so the code
  // is never replaced by one with an instruction missing.
  void unsupported(const char* what);
  void typedLocal(const u1 table[5][5], const Java::Type& type, u2 index);
  // Rows by Java::Type index (int, long, float, double, object): the _0 to
  // _3 forms, then the form with an operand.
  static constexpr u1 LOADS[5][5] = {{26, 27, 28, 29, 21},
                                     {30, 31, 32, 33, 22},
                                     {34, 35, 36, 37, 23},
                                     {38, 39, 40, 41, 24},
                                     {42, 43, 44, 45, 25}};
  static constexpr u1 STORES[5][5] = {{59, 60, 61, 62, 54},
                                      {63, 64, 65, 66, 55},
                                      {67, 68, 69, 70, 56},
                                      {71, 72, 73, 74, 57},
                                      {75, 76, 77, 78, 58}};
  static constexpr const char* LOAD_CONSTANT = "Load constant";
  void emitPending();
  // The frames written so far, matched by the read table's entries until
  // now, become entries of their own (copies of those).
  void copyReadFrames();
  static void givePoolIndices(ConstPool* pool, VerificationTypes& list);

  CodeBuffer& buffer;
  LabelsRefCalculator draftCalculator;
  LabelsRefCalculator* calculator = nullptr;
  // The draft's error flag; its bytes are written into work.
  ClassBytesStream* out = nullptr;
  std::vector<unsigned char> work;
  unsigned char* base = nullptr;
  unsigned char* cursor = nullptr;
  unsigned char* limit = nullptr;
  // Their lists in the class's memory, reused from one label to the next.
  Frame pendingFrame;
  int32_t pendingPosition = -1;
  LabelId pendingLabel;
  // The frame the next written frame is compared with: the entry frame
  // until one is written.
  Frame lastFrame;
  bool afterEntry = true;
  StackMapEntries frames;
  // The table the code was read with. While each frame written is its
  // entry at the same label (a rewrite that changed no frame), the table
  // keeps its entries and none is made; frames holds entries only from
  // the first that differs.
  StackMapFrame* const* readFrames = nullptr;
  size_t readFrameCount = 0;
  size_t framesAsRead = 0;
  bool framesDiffer = false;
  // Whether a label was placed at a position where the decoded code had
  // another label or none.
  bool labelsMoved = false;
};

// The instructions most codes are made of, inline: the decoder's
// instantiation for the writer (CodeWriter.cpp) encodes each without a call.

inline void CodeWriter::typedLocal(const u1 table[5][5], const Java::Type& type, u2 index) {
  if (type.index > 4) {
    unsupported("Local variable");
    return;
  }
  const u1* row = table[type.index];
  if (index <= 3) {
    op(row[index]);
  } else if (index <= 255) {
    unsigned char* at = room(2);
    at[0] = row[4];
    at[1] = static_cast<u1>(index);
  } else {
    op(Opcodes::wide);
    opU2(row[4], index);
  }
}

inline void CodeWriter::loadLocal(const Java::Type& t, u2 i) {
  typedLocal(LOADS, t, i);
}
inline void CodeWriter::storeLocal(const Java::Type& t, u2 i) {
  typedLocal(STORES, t, i);
}

inline void CodeWriter::increment(u2 index, int16_t delta) {
  if (index <= 255 && delta >= -128 && delta <= 127) {
    unsigned char* at = room(3);
    at[0] = Opcodes::iinc;
    at[1] = static_cast<u1>(index);
    at[2] = static_cast<u1>(static_cast<int8_t>(delta));
  } else {
    op(Opcodes::wide);
    op(Opcodes::iinc);
    u2Out(index);
    u2Out(static_cast<u2>(delta));
  }
}

inline void CodeWriter::poolForm(int index, const char* what) {
  if (!indexed(index, what)) return;
  // The whole instruction in one room.
  if (isU1(index)) {
    unsigned char* at = room(2);
    at[0] = Opcodes::ldc;
    at[1] = static_cast<u1>(index);
  } else {
    unsigned char* at = room(3);
    at[0] = Opcodes::ldc_w;
    at[1] = static_cast<u1>(index >> 8);
    at[2] = static_cast<u1>(index);
  }
}

// The constants an ldc of the decoded code passes on keep their pool index:
// no look-up (the first of which would index the whole pool).
inline void CodeWriter::loadConstant(std::string_view v) {
  int i = buffer.hintedIndex(pool, ConstantString::TAG, 0, v);
  poolForm(i != -1 ? i : addedString(v), LOAD_CONSTANT);
}
inline void CodeWriter::loadConstant(const ConstantClass& v) {
  poolForm(ConstPool::constantIndex(v), LOAD_CONSTANT);
}
inline void CodeWriter::loadConstant(const ConstantMethodType& v) {
  poolForm(ConstPool::constantIndex(v), LOAD_CONSTANT);
}
inline void CodeWriter::loadConstant(const ConstantMethodHandle& v) {
  poolForm(ConstPool::constantIndex(v), LOAD_CONSTANT);
}

inline void CodeWriter::loadConstant(const Java::Byte& v) {
  unsigned char* at = room(2);
  at[0] = Opcodes::bipush;
  at[1] = v.value;
}

inline void CodeWriter::loadConstant(const Java::Short& v) {
  opU2(Opcodes::sipush, static_cast<u2>(v.value));
}

inline void CodeWriter::loadConstant(const Java::Int& v) {
  if (v.value >= -1 && v.value <= 5) {
    op(static_cast<u1>(Opcodes::iconst_0 + v.value));
  } else {
    pooledInt(v.value);
  }
}

inline void CodeWriter::loadConstant(const Java::ConstObjectType&) {
  op(Opcodes::aconst_null);
}

inline void CodeWriter::arrayLength() {
  op(Opcodes::arraylength);
}

inline void CodeWriter::arrayLoad(const Java::Type& t) {
  if (t.index > 7) return unsupported("Array load");
  op(static_cast<u1>(Opcodes::iaload + t.index));
}

inline void CodeWriter::arrayStore(const Java::Type& t) {
  if (t.index > 7) return unsupported("Array store");
  op(static_cast<u1>(Opcodes::iastore + t.index));
}

inline void CodeWriter::negate(const Java::Type& t) {
  if (t.index > 3) return unsupported("Negate");
  op(static_cast<u1>(Opcodes::ineg + t.index));
}

inline void CodeWriter::binaryArithmetic(Opcodes::Value o) {
  op(o);
}

inline void CodeWriter::castObject(const ConstantClass& type) {
  int i = ConstPool::constantIndex(type);
  if (!indexed(i, "Cast")) return;
  opU2(Opcodes::checkcast, static_cast<u2>(i));
}

inline void CodeWriter::methodReturn(const Java::Type& t) {
  if (t.index <= 4) {
    op(static_cast<u1>(Opcodes::ireturn + t.index));
  } else if (t.index == Java::Void::TYPE.index) {
    op(Opcodes::return_);
  } else {
    unsupported("Return");
  }
}

inline void CodeWriter::newObject(const ConstantClass& type, bool array) {
  int i = ConstPool::constantIndex(type);
  if (!indexed(i, "New")) return;
  if (!array && buffer.passingNewLabel != LabelId::Invalid) placeNewInstruction(static_cast<u2>(i));
  opU2(array ? Opcodes::anewarray : Opcodes::new_, static_cast<u2>(i));
}

inline void CodeWriter::invoke(Opcodes::Value o, const ConstantInterfaceMethodRef& m) {
  int i = ConstPool::constantIndex(m);
  if (!indexed(i, "Invoke interface")) return;
  if (o == Opcodes::invokeinterface) {
    const u1 count = static_cast<u1>(calcNumArgs(m.descriptor) + 1);
    const u2 index = static_cast<u2>(i);
    unsigned char* at = room(5);
    at[0] = o;
    at[1] = static_cast<unsigned char>(index >> 8);
    at[2] = static_cast<unsigned char>(index);
    at[3] = count;
    at[4] = 0;
  } else {
    opU2(o, static_cast<u2>(i));
  }
}

inline void CodeWriter::invoke(Opcodes::Value o, const ConstantMethodRef& m) {
  int i = ConstPool::constantIndex(m);
  if (!indexed(i, "Invoke")) return;
  opU2(o, static_cast<u2>(i));
}

inline void CodeWriter::stackManipulation(Opcodes::Value o) {
  op(o);
}
inline void CodeWriter::monitor(Opcodes::Value o) {
  op(o);
}
inline void CodeWriter::throwException() {
  op(Opcodes::athrow);
}
inline void CodeWriter::compare(Opcodes::Value o) {
  op(o);
}

inline void CodeWriter::compareType(const ConstantClass& type) {
  int i = ConstPool::constantIndex(type);
  if (!indexed(i, "Compare")) return;
  opU2(Opcodes:: instanceof, static_cast<u2>(i));
}

inline void CodeWriter::getField(const ConstantFieldRef& f, bool isStatic) {
  int i = ConstPool::constantIndex(f);
  if (!indexed(i, "Get field")) return;
  opU2(isStatic ? Opcodes::getstatic : Opcodes::getfield, static_cast<u2>(i));
}

inline void CodeWriter::setField(const ConstantFieldRef& f, bool isStatic) {
  int i = ConstPool::constantIndex(f);
  if (!indexed(i, "Set field")) return;
  opU2(isStatic ? Opcodes::putstatic : Opcodes::putfield, static_cast<u2>(i));
}

inline void CodeWriter::nop() {
  op(Opcodes::nop);
}

}  // namespace RUD
