/*
 * Gives JVM opcode bytes one-byte names, declares the table of instruction lengths indexed by that
 * byte, and moves opcodes through a ClassBytesStream one byte at a time. Writing narrows a name to
 * its byte; reading turns a byte back into a Value without checking that a name exists for it, so
 * 0xcb comes out as a value with no name.
 */
#pragma once

#include "classfile/ClassBytesStream.h"

namespace RUD {
namespace Opcodes {

// The JVM opcode numbers, named as in the published opcode list.
enum Value : u1 {
    // Names without a number count up from the one before, so their order is part of the encoding:
    // iconst_m1 is 0x02 and iconst_5 is 0x08.
    nop = 0x00, aconst_null, iconst_m1, iconst_0, iconst_1, iconst_2, iconst_3, iconst_4, iconst_5,
    lconst_0, lconst_1, fconst_0, fconst_1, fconst_2, dconst_0, dconst_1,
    bipush = 0x10, sipush, ldc, ldc_w, ldc2_w,
    iload = 0x15, lload, fload, dload, aload,
    // Four names for each type in turn: lload_2 is 0x1a + 4 + 2 = 0x20.
    iload_0 = 0x1a, iload_1, iload_2, iload_3, lload_0, lload_1, lload_2, lload_3,
    fload_0, fload_1, fload_2, fload_3, dload_0, dload_1, dload_2, dload_3,
    aload_0, aload_1, aload_2, aload_3,
    iaload = 0x2e, laload, faload, daload, aaload, baload, caload, saload,
    istore = 0x36, lstore, fstore, dstore, astore,
    istore_0 = 0x3b, istore_1, istore_2, istore_3, lstore_0, lstore_1, lstore_2, lstore_3,
    fstore_0, fstore_1, fstore_2, fstore_3, dstore_0, dstore_1, dstore_2, dstore_3,
    astore_0, astore_1, astore_2, astore_3,
    iastore = 0x4f, lastore, fastore, dastore, aastore, bastore, castore, sastore,
    pop = 0x57, pop2, dup, dup_x1, dup_x2, dup2, dup2_x1, dup2_x2, swap,
    iadd = 0x60, ladd, fadd, dadd, isub, lsub, fsub, dsub, imul, lmul, fmul, dmul,
    idiv, ldiv, fdiv, ddiv, irem, lrem, frem, drem, ineg, lneg, fneg, dneg,
    ishl, lshl, ishr, lshr, iushr, lushr, iand, land, ior, lor, ixor, lxor,
    iinc = 0x84,
    i2l, i2f, i2d, l2i, l2f, l2d, f2i, f2l, f2d, d2i, d2l, d2f, i2b, i2c, i2s,
    lcmp = 0x94, fcmpl, fcmpg, dcmpl, dcmpg,
    ifeq = 0x99, ifne, iflt, ifge, ifgt, ifle,
    if_icmpeq, if_icmpne, if_icmplt, if_icmpge, if_icmpgt, if_icmple, if_acmpeq, if_acmpne,
    // goto, return and new are C++ keywords, hence the trailing underscores here and below.
    goto_ = 0xa7, jsr, ret, tableswitch, lookupswitch,
    ireturn = 0xac, lreturn, freturn, dreturn, areturn, return_,
    getstatic = 0xb2, putstatic, getfield, putfield,
    invokevirtual = 0xb6, invokespecial, invokestatic, invokeinterface, invokedynamic,
    new_ = 0xbb, newarray, anewarray, arraylength, athrow, checkcast, instanceof,
    monitorenter, monitorexit, wide, multianewarray, ifnull, ifnonnull, goto_w, jsr_w,
    breakpoint = 0xca,
    impdep1 = 0xfe, impdep2 = 0xff
};

// Instruction lengths in bytes: 0 for the variable-length tableswitch,
// lookupswitch and wide, 1 for the reserved and unused bytes 0xCA to 0xFF.
extern const u2 Sizes[256];

}  // namespace Opcodes

// Without the cast to u1 this operator would call itself.
inline ClassBytesStream& operator<<(ClassBytesStream& s, Opcodes::Value v) { return s << static_cast<u1>(v); }

inline ClassBytesStream& operator>>(ClassBytesStream& s, Opcodes::Value& v) {
    // Starting from v gives b a defined value even if the read stores nothing.
    u1 b = static_cast<u1>(v);
    s >> b;
    v = static_cast<Opcodes::Value>(b);
    return s;
}

}  // namespace RUD
