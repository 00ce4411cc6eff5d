/*
 * Lists bytecode one line at a time while the walker steps through it. The overload taking a
 * method reads its code and hands it to the other one, which loads the constant pool, resets the
 * counters and starts the walk; processInstruction then formats a line per instruction and
 * advances index_ and position_. pool_ must be read before the walk because operands are looked up
 * in it. Messages and listing lines share one destination, chosen by out_.
 */
#include "instrumentation/blitu/MemoryMethodPrinter.h"

#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "instrumentation/blitu/ConstPoolUtil.h"
#include "instrumentation/blitu/OpcodeKinds.h"
#include "jvm/Class.h"
#include "jvm/Method.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

// Indexed directly by opcode, with an entry for each of the 256 byte values, so a lookup needs no
// range check. The hex number closing each group of eight is the opcode of the group's first name:
// in the 0xB0 group ARETURN is 0xB0 and INVOKESPECIAL 0xB7. Values without a mnemonic hold a
// placeholder text, not null, since the entry goes straight into a %s format. Inserting or
// removing a name would shift the mnemonics after it.
const char* const MemoryMethodPrinter::OpcodesNames[256] = {
    "NOP",           "ACONST_NULL",
    "ICONST_M1",     "ICONST_0",
    "ICONST_1",      "ICONST_2",
    "ICONST_3",      "ICONST_4",  // 0x00
    "ICONST_5",      "LCONST_0",
    "LCONST_1",      "FCONST_0",
    "FCONST_1",      "FCONST_2",
    "DCONST_0",      "DCONST_1",  // 0x08
    "BIPUSH",        "SIPUSH",
    "LDC",           "LDC_W",
    "LDC2_W",        "ILOAD",
    "LLOAD",         "FLOAD",  // 0x10
    "DLOAD",         "ALOAD",
    "ILOAD_0",       "ILOAD_1",
    "ILOAD_2",       "ILOAD_3",
    "LLOAD_0",       "LLOAD_1",  // 0x18
    "LLOAD_2",       "LLOAD_3",
    "FLOAD_0",       "FLOAD_1",
    "FLOAD_2",       "FLOAD_3",
    "DLOAD_0",       "DLOAD_1",  // 0x20
    "DLOAD_2",       "DLOAD_3",
    "ALOAD_0",       "ALOAD_1",
    "ALOAD_2",       "ALOAD_3",
    "IALOAD",        "LALOAD",  // 0x28
    "FALOAD",        "DALOAD",
    "AALOAD",        "BALOAD",
    "CALOAD",        "SALOAD",
    "ISTORE",        "LSTORE",  // 0x30
    "FSTORE",        "DSTORE",
    "ASTORE",        "ISTORE_0",
    "ISTORE_1",      "ISTORE_2",
    "ISTORE_3",      "LSTORE_0",  // 0x38
    "LSTORE_1",      "LSTORE_2",
    "LSTORE_3",      "FSTORE_0",
    "FSTORE_1",      "FSTORE_2",
    "FSTORE_3",      "DSTORE_0",  // 0x40
    "DSTORE_1",      "DSTORE_2",
    "DSTORE_3",      "ASTORE_0",
    "ASTORE_1",      "ASTORE_2",
    "ASTORE_3",      "IASTORE",  // 0x48
    "LASTORE",       "FASTORE",
    "DASTORE",       "AASTORE",
    "BASTORE",       "CASTORE",
    "SASTORE",       "POP",  // 0x50
    "POP2",          "DUP",
    "DUP_X1",        "DUP_X2",
    "DUP2",          "DUP2_X1",
    "DUP2_X2",       "SWAP",  // 0x58
    "IADD",          "LADD",
    "FADD",          "DADD",
    "ISUB",          "LSUB",
    "FSUB",          "DSUB",  // 0x60
    "IMUL",          "LMUL",
    "FMUL",          "DMUL",
    "IDIV",          "LDIV",
    "FDIV",          "DDIV",  // 0x68
    "IREM",          "LREM",
    "FREM",          "DREM",
    "INEG",          "LNEG",
    "FNEG",          "DNEG",  // 0x70
    "ISHL",          "LSHL",
    "ISHR",          "LSHR",
    "IUSHR",         "LUSHR",
    "IAND",          "LAND",  // 0x78
    "IOR",           "LOR",
    "IXOR",          "LXOR",
    "IINC",          "I2L",
    "I2F",           "I2D",  // 0x80
    "L2I",           "L2F",
    "L2D",           "F2I",
    "F2L",           "F2D",
    "D2I",           "D2L",  // 0x88
    "D2F",           "I2B",
    "I2C",           "I2S",
    "LCMP",          "FCMPL",
    "FCMPG",         "DCMPL",  // 0x90
    "DCMPG",         "IFEQ",
    "IFNE",          "IFLT",
    "IFGE",          "IFGT",
    "IFLE",          "IF_ICMPEQ",  // 0x98
    "IF_ICMPNE",     "IF_ICMPLT",
    "IF_ICMPGE",     "IF_ICMPGT",
    "IF_ICMPLE",     "IF_ACMPEQ",
    "IF_ACMPNE",     "GOTO",  // 0xA0
    "JSR",           "RET",
    "TABLESWITCH",   "LOOKUPSWITCH",
    "IRETURN",       "LRETURN",
    "FRETURN",       "DRETURN",  // 0xA8
    "ARETURN",       "RETURN",
    "GETSTATIC",     "PUTSTATIC",
    "GETFIELD",      "PUTFIELD",
    "INVOKEVIRTUAL", "INVOKESPECIAL",  // 0xB0
    "INVOKESTATIC",  "INVOKEINTERFACE",
    "INVOKEDYNAMIC", "NEW",
    "NEWARRAY",      "ANEWARRAY",
    "ARRAYLENGTH",   "ATHROW",  // 0xB8
    "CHECKCAST",     "INSTANCEOF",
    "MONITORENTER",  "MONITOREXIT",
    "WIDE",          "MULTIANEWARRAY",
    "IFNULL",        "IFNONNULL",  // 0xC0
    "GOTO_W",        "JSR_W",
    "BREAKPOINT",    "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xC8
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xD0
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xD8
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xE0
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xE8
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",  // 0xF0
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "(NO NAME)",     "(NO NAME)",
    "IMPDEP1",       "IMPDEP2",  // 0xF8
};

// With a stream set, errors land among the listing lines and the application log gets nothing from
// here.
void MemoryMethodPrinter::logError(const std::string& text) {
  if (out_ != nullptr) {
    std::fprintf(out_, "%s\n", text.c_str());
  } else {
    ApplicationServices::logger().error(text);
  }
}

void MemoryMethodPrinter::logInfo(const std::string& text) {
  if (out_ != nullptr) {
    std::fprintf(out_, "%s\n", text.c_str());
  } else {
    ApplicationServices::logger().information(text);
  }
}

// The method is compared with Null before its declaring class is asked for. If the code cannot be
// read, this returns without printing a line.
void MemoryMethodPrinter::printMethodBytecode(Zor::Method& method) {
  if (method == Zor::Null || method.declaringClass() == Zor::Null) {
    logError("RLC (Printer): could not find declaring class");
    return;
  }
  BLITUMethodCode code;
  if (!BLITUMethodCode::read(method, code)) return;
  printMethodBytecode(code);
}

void MemoryMethodPrinter::printMethodBytecode(const BLITUMethodCode& code) {
  if (code.pool == nullptr || !pool_.read(code.pool, code.poolBytes, code.poolCount)) {
    logError("RLC (Printer): CP not found");
    return;
  }
  // Restarting at zero lets one printer list several methods in turn.
  index_ = 0;
  position_ = 0;
  BLITUInstructionWalker::walk(this, code, BLITUInstructionWalker::SKIP_ALL);
}

bool MemoryMethodPrinter::processInstruction(unsigned char opcode, const unsigned char* code,
                                             unsigned short length) {
  char head[64];
  // Both numbers belong to the instruction being printed, as they advance only at the end. Even
  // two 11-character integers, the 15 letters of INVOKEINTERFACE and the tabs fit in 64 bytes.
  std::snprintf(head, sizeof head, "%03d\t%03d\t%s\t", position_, index_, OpcodesNames[opcode]);
  std::string line(head);
  // Operand bytes are written as hex without separators, in code order: sipush 300 gives 012C, and
  // a goto back by 5 gives FFFB, the raw offset and not the target position.
  if (OpcodeKinds::hasOperandBytes(opcode)) {
    for (unsigned short i = 1; i < length; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02X", code[i]);
      line += byte;
    }
  } else if (OpcodeKinds::namesPoolEntry(opcode)) {
    // The resolved entry stands in place of the index. Further operand bytes, such as the
    // dimension count of multianewarray, are not shown; switches and wide match neither branch and
    // end after the mnemonic.
    line += ConstPoolUtil::readString(pool_.pool(), OpcodeKinds::poolIndex(code)) + "\t";
  }
  logInfo(line);
  ++index_;
  // The length includes the opcode byte: after a 3-byte sipush at position 4 the next line shows
  // position 7.
  position_ += length;
  return true;
}
