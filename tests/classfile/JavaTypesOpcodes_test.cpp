#include <gtest/gtest.h>

#include "classfile/JavaTypes.h"
#include "classfile/Opcodes.h"

using namespace RUD;

TEST(JavaTypes, TypeTableAnswersEveryCode) {
  const uint16_t expected[20] = {0, 0, 0, 0, 8, 6, 2, 3, 5, 7, 0, 1, 9, 4, 0, 0, 0, 0, 0, 0};
  for (int code = 0; code < 20; ++code) {
    EXPECT_EQ(Java::Type::INDICES[code], expected[code]) << code;
  }
  const Java::Type types[] = {
      Java::Boolean::TYPE, Java::Char::TYPE,           Java::Float::TYPE, Java::Double::TYPE,
      Java::Byte::TYPE,    Java::Short::TYPE,          Java::Int::TYPE,   Java::Long::TYPE,
      Java::Void::TYPE,    Java::ConstObjectType::TYPE};
  for (const Java::Type& t : types) {
    EXPECT_EQ(Java::Type::INDICES[t.code], t.index) << t.code;
  }
  Java::Long l(-5);
  EXPECT_EQ(l.type, Java::Long::TYPE);
  EXPECT_EQ(l.value, -5);
  EXPECT_EQ(Java::null.type.code, 13);
  EXPECT_EQ(&Java::null.value, &nullValue);
}

TEST(JavaTypes, DefaultLabelIsInvalid) {
  EXPECT_EQ(LabelId(), LabelId::Invalid);
  EXPECT_EQ(LabelId::Invalid.id, 0xFFFF);
  EXPECT_TRUE(LabelId(1) < LabelId(2));
  EXPECT_NE(LabelId(1), LabelId(2));
}

// The lengths, derived from the operand formats of the JVM specification's
// instruction descriptions rather than copied from the table under test.
TEST(Opcodes, SizesFollowTheOperandFormats) {
  using namespace Opcodes;
  uint16_t expected[256];
  for (uint16_t& e : expected) {
    e = 1;
  }
  for (int op : {bipush, ldc, iload, lload, fload, dload, aload, istore, lstore, fstore, dstore, astore, ret,
                 newarray}) {
    expected[op] = 2;
  }
  for (int op = ifeq; op <= jsr; ++op) {
    expected[op] = 3;
  }
  for (int op : {sipush, ldc_w, ldc2_w, iinc, getstatic, putstatic, getfield, putfield, invokevirtual,
                 invokespecial, invokestatic, new_, anewarray, checkcast,
                 instanceof, ifnull, ifnonnull}) {
    expected[op] = 3;
  }
  expected[multianewarray] = 4;
  for (int op : {invokeinterface, invokedynamic, goto_w, jsr_w}) {
    expected[op] = 5;
  }
  for (int op : {tableswitch, lookupswitch, wide}) {
    expected[op] = 0;
  }
  for (int op = 0; op < 256; ++op) {
    EXPECT_EQ(Sizes[op], expected[op]) << "opcode " << op;
  }
  EXPECT_EQ(Sizes[goto_], 3);
  EXPECT_EQ(Sizes[goto_w], 5);
  EXPECT_EQ(Sizes[wide], 0);
  EXPECT_EQ(Sizes[0xCA], 1);
}

// The label scan steps by shape: every opcode with a branch field or a
// variable length is named, everything else only has a length.
TEST(Opcodes, ShapesNameTheBranchesSwitchesAndWide) {
  using namespace Opcodes;
  u1 expected[256] = {};
  for (int op = ifeq; op <= jsr; ++op) {
    expected[op] = ShortBranch;
  }
  expected[ifnull] = expected[ifnonnull] = ShortBranch;
  expected[goto_w] = expected[jsr_w] = LongBranch;
  expected[tableswitch] = expected[lookupswitch] = Switch;
  expected[wide] = WidePrefix;
  for (int op = 0; op < 256; ++op) {
    EXPECT_EQ(Shapes[op], expected[op]) << "opcode " << op;
    // A plain instruction is sized by its opcode alone, and the scan's step
    // table gives that length for it and 0 (look further) for every other.
    if (Shapes[op] == Plain) {
      EXPECT_GT(Sizes[op], 0) << "opcode " << op;
    }
    EXPECT_EQ(Steps.of[op], expected[op] == Plain ? Sizes[op] : 0) << "opcode " << op;
  }
}

TEST(Opcodes, TravelAsOneByte) {
  ClassBytesStream s;
  s << Opcodes::invokedynamic;
  EXPECT_EQ(s.bytes, std::vector<unsigned char>{0xba});
  s >> abs_seek(0);
  Opcodes::Value v = Opcodes::nop;
  s >> v;
  EXPECT_EQ(v, Opcodes::invokedynamic);
}
