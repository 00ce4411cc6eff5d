#pragma once

// The decoder's body: a template over the visitor's class, instantiated for
// any CodeVisitor (CodeBuffer.cpp) and for the writer itself
// (CodeWriter.cpp), whose calls are then bound and inlined where a rewrite
// hands the decoded code to the writer alone. Include only there.

#include "classfile/CodeBuffer.h"

#include <cstring>
#include <string>
#include <vector>

namespace RUD {

namespace decoding {

inline constexpr Java::Type INT = Java::Int::TYPE;
inline constexpr Java::Type LONG = Java::Long::TYPE;
inline constexpr Java::Type FLOAT = Java::Float::TYPE;
inline constexpr Java::Type DOUBLE = Java::Double::TYPE;
inline constexpr Java::Type OBJECT = Java::ConstObjectType::TYPE;
inline constexpr Java::Type BYTE = Java::Byte::TYPE;
inline constexpr Java::Type CHAR = Java::Char::TYPE;
inline constexpr Java::Type SHORT = Java::Short::TYPE;
inline constexpr Java::Type VOID = Java::Void::TYPE;

// The JVM's order of the typed load, store and array instructions.
inline constexpr Java::Type LOCAL_TYPES[5] = {INT, LONG, FLOAT, DOUBLE, OBJECT};
inline constexpr Java::Type ARRAY_TYPES[8] = {INT, LONG, FLOAT, DOUBLE, OBJECT, BYTE, CHAR, SHORT};

// The pool entry of an operand, or the kind's placeholder.
template <typename T>
inline const T& typed(const ConstPool* pool, u2 index) {
  return pool ? pool->get<T>(index) : T::Invalid;
}

}  // namespace decoding

template <typename Visitor>
void CodeBuffer::loadConstant(const ConstPool& pool, u2 index, Visitor& v) const {
  // Most loads are of strings: their text is read where it lies, no entry
  // made for it, and passed on as a view of it, no copy.
  std::string_view text;
  if (pool.textOf(index, ConstantString::TAG, text)) {
    // A string whose text is not a Utf8 entry reads as empty; it is passed
    // on at an address of its own all the same, so that the writer still
    // knows it for this constant.
    static const char noText[1] = {0};
    if (text.data() == nullptr) text = std::string_view(noText, 0);
    lastConstant = ConstantHint();
    lastConstant.tag = ConstantString::TAG;
    lastConstant.index = index;
    lastConstant.text = text.data();
    lastConstant.textSize = text.size();
    lastConstant.pool = &pool;
    v.loadConstant(text);
    return;
  }
  const ConstPoolElementRef& r = pool[index];
  // A load of nothing would drop the instruction from a rewrite and leave
  // the stack one short: the class is refused instead.
  auto refuse = [&]() {
    markError(false, "Cannot decode the code of " + where() +
                         ": a constant load names no loadable constant at pool index " +
                         std::to_string(index) + ".");
  };
  if (r.entry == nullptr) {
    refuse();
    return;
  }
  lastConstant = ConstantHint();
  lastConstant.tag = r.tag;
  lastConstant.index = index;
  lastConstant.pool = &pool;
  switch (r.tag) {
    case ConstantInteger::TAG:
      lastConstant.bits = static_cast<ConstantInteger*>(r.entry)->value;
      break;
    case ConstantFloat::TAG: {
      u4 b;
      std::memcpy(&b, &static_cast<ConstantFloat*>(r.entry)->value, sizeof b);
      lastConstant.bits = b;
      break;
    }
    case ConstantLong::TAG:
      lastConstant.bits = static_cast<ConstantLong*>(r.entry)->value;
      break;
    case ConstantDouble::TAG:
      std::memcpy(&lastConstant.bits, &static_cast<ConstantDouble*>(r.entry)->value,
                  sizeof lastConstant.bits);
      break;
    default:
      lastConstant.tag = 0;
      break;
  }
  switch (r.tag) {
    case ConstantInteger::TAG:
      v.loadConstant(Java::Int(static_cast<int32_t>(static_cast<ConstantInteger*>(r.entry)->value)));
      break;
    case ConstantFloat::TAG:
      v.loadConstant(Java::Float(static_cast<ConstantFloat*>(r.entry)->value));
      break;
    case ConstantLong::TAG:
      v.loadConstant(Java::Long(static_cast<int64_t>(static_cast<ConstantLong*>(r.entry)->value)));
      break;
    case ConstantDouble::TAG:
      v.loadConstant(Java::Double(static_cast<ConstantDouble*>(r.entry)->value));
      break;
    case ConstantClass::TAG:
      v.loadConstant(*static_cast<ConstantClass*>(r.entry));
      break;
    case ConstantMethodHandle::TAG:
      v.loadConstant(*static_cast<ConstantMethodHandle*>(r.entry));
      break;
    case ConstantMethodType::TAG:
      v.loadConstant(*static_cast<ConstantMethodType*>(r.entry));
      break;
    case ConstantDynamic::TAG:
      v.loadConstant(*static_cast<ConstantDynamic*>(r.entry));
      break;
    default:
      refuse();
      break;
  }
}

// One switch over the opcode, every opcode a case of its own (one jump, no
// chain of range tests), operands read straight from the code bytes: the
// label scan sized every instruction of this code already, so each
// instruction's operands lie inside the code (checked once per instruction
// all the same).
template <typename Visitor>
bool CodeBuffer::decode(Visitor& v) {
  const unsigned char* b = code.data();
  const size_t n = code.size();
  const ConstPool* pool =
      Contextable::context && Contextable::context->klass ? &Contextable::context->pool() : nullptr;
  auto u2At = [b](size_t p) { return static_cast<u2>(b[p] << 8 | b[p + 1]); };
  auto s4At = [b](size_t p) {
    return static_cast<int32_t>(static_cast<u4>(b[p]) << 24 | static_cast<u4>(b[p + 1]) << 16 |
                                static_cast<u4>(b[p + 2]) << 8 | b[p + 3]);
  };
  using namespace Opcodes;
  using namespace decoding;
  size_t pc = 0;
  // The label table only grows while its code is decoded, though a visitor
  // may add labels during any call and so move it: its data is read afresh
  // at each instruction, but the offsets it covered at the start stay
  // covered, without a new look at its size.
  const size_t covered = std::min(n, labelsByOffset.size());
  while (pc < n) {
    const u4 at = static_cast<u4>(pc);
    // Most instructions have no label: only those that do pay the call.
    if (pc >= covered || labelsByOffset.data()[pc].bits != 0) {
      emitLabels(at, labelAt(at), v);
      if (code.error) {
        return false;
      }
    }
    const u1 op = b[pc];
    // Only the switches and the wide prefix have no length of their own
    // (their cases size them): one byte until then.
    size_t len = DecodeLengths.of[op];
    if (pc + len > n) {
      return false;
    }
    switch (op) {
      case nop:
        v.nop();
        break;
      case aconst_null:
        v.loadConstant(Java::null);
        break;
      case iconst_m1:
      case iconst_0:
      case iconst_1:
      case iconst_2:
      case iconst_3:
      case iconst_4:
      case iconst_5:
        v.loadConstant(Java::Int(op - iconst_0));
        break;
      case lconst_0:
      case lconst_1:
        v.loadConstant(Java::Long(op - lconst_0));
        break;
      case fconst_0:
      case fconst_1:
      case fconst_2:
        v.loadConstant(Java::Float(static_cast<float>(op - fconst_0)));
        break;
      case dconst_0:
      case dconst_1:
        v.loadConstant(Java::Double(op - dconst_0));
        break;
      case bipush:
        v.loadConstant(Java::Byte(b[pc + 1]));
        break;
      case sipush:
        v.loadConstant(Java::Short(static_cast<int16_t>(u2At(pc + 1))));
        break;
      case ldc:
      case ldc_w:
      case ldc2_w:
        if (pool) loadConstant(*pool, op == ldc ? b[pc + 1] : u2At(pc + 1), v);
        break;
      case iload:
      case lload:
      case fload:
      case dload:
      case aload:
        v.loadLocal(LOCAL_TYPES[op - iload], b[pc + 1]);
        break;
      case istore:
      case lstore:
      case fstore:
      case dstore:
      case astore:
        v.storeLocal(LOCAL_TYPES[op - istore], b[pc + 1]);
        break;
      case ret:
        v.ret(b[pc + 1]);
        break;
      case iinc:
        v.increment(b[pc + 1], static_cast<int8_t>(b[pc + 2]));
        break;
      case ifeq:
      case ifne:
      case iflt:
      case ifge:
      case ifgt:
      case ifle:
      case if_icmpeq:
      case if_icmpne:
      case if_icmplt:
      case if_icmpge:
      case if_icmpgt:
      case if_icmple:
      case if_acmpeq:
      case if_acmpne:
      case ifnull:
      case ifnonnull:
        v.conditionalJump(static_cast<Value>(op), labelAt(u2At(pc + 1)));
        break;
      case goto_:
        v.jump(labelAt(u2At(pc + 1)));
        break;
      case jsr:
        v.jsr(labelAt(u2At(pc + 1)));
        break;
      case goto_w:
        v.jump(labelAt(static_cast<u4>(s4At(pc + 1))));
        break;
      case jsr_w:
        v.jsr(labelAt(static_cast<u4>(s4At(pc + 1))));
        break;
      case tableswitch:
      case lookupswitch: {
        size_t p = pc + 1 + static_cast<size_t>(LabelsRefCalculator::padding(static_cast<int32_t>(pc + 1)));
        if (p + (op == tableswitch ? 12 : 8) > n) return false;
        LabelId def = labelAt(static_cast<u4>(s4At(p)));
        std::vector<int32_t> keys;
        std::vector<LabelId> targets;
        if (op == tableswitch) {
          const int64_t low = s4At(p + 4);
          const int64_t high = s4At(p + 8);
          const int64_t entries = low <= high ? high - low + 1 : 0;
          p += 12;
          if (entries > static_cast<int64_t>((n - p) / 4)) return false;
          keys.reserve(static_cast<size_t>(entries));
          targets.reserve(static_cast<size_t>(entries));
          for (int64_t k = 0; k < entries; ++k, p += 4) {
            keys.push_back(static_cast<int32_t>(low + k));
            targets.push_back(labelAt(static_cast<u4>(s4At(p))));
          }
        } else {
          const int32_t pairs = s4At(p + 4);
          p += 8;
          if (pairs < 0 || static_cast<size_t>(pairs) > (n - p) / 8) return false;
          keys.reserve(static_cast<size_t>(pairs));
          targets.reserve(static_cast<size_t>(pairs));
          for (int32_t k = 0; k < pairs; ++k, p += 8) {
            keys.push_back(s4At(p));
            targets.push_back(labelAt(static_cast<u4>(s4At(p + 4))));
          }
        }
        v.switchCase(keys, targets, def);
        len = p - pc;
        break;
      }
      case getstatic:
      case getfield:
        v.getField(typed<ConstantFieldRef>(pool, u2At(pc + 1)), op == getstatic);
        break;
      case putstatic:
      case putfield:
        v.setField(typed<ConstantFieldRef>(pool, u2At(pc + 1)), op == putstatic);
        break;
      case invokevirtual:
        v.invoke(invokevirtual, typed<ConstantMethodRef>(pool, u2At(pc + 1)));
        break;
      case invokespecial:
      case invokestatic: {
        const u2 i = u2At(pc + 1);
        if (pool && (*pool)[i].tag == ConstantInterfaceMethodRef::TAG) {
          v.invoke(static_cast<Value>(op), typed<ConstantInterfaceMethodRef>(pool, i));
        } else {
          v.invoke(static_cast<Value>(op), typed<ConstantMethodRef>(pool, i));
        }
        break;
      }
      case invokeinterface:
        v.invoke(invokeinterface, typed<ConstantInterfaceMethodRef>(pool, u2At(pc + 1)));
        break;
      case invokedynamic:
        v.invoke(typed<ConstantInvokeDynamic>(pool, u2At(pc + 1)));
        break;
      case new_:
        // Named for the writer while it is passed on (see passingNewLabel).
        passingNewLabel = labelAt(pc);
        passingNewClass = u2At(pc + 1);
        v.newObject(typed<ConstantClass>(pool, passingNewClass), false);
        passingNewLabel = LabelId::Invalid;
        break;
      case anewarray:
        v.newObject(typed<ConstantClass>(pool, u2At(pc + 1)), true);
        break;
      case newarray: {
        const u1 type = b[pc + 1];
        v.newPrimArray(Java::Type{type, type < 20 ? Java::Type::INDICES[type] : u2(0)});
        break;
      }
      case arraylength:
        v.arrayLength();
        break;
      case athrow:
        v.throwException();
        break;
      case checkcast:
        v.castObject(typed<ConstantClass>(pool, u2At(pc + 1)));
        break;
      case instanceof:
        v.compareType(typed<ConstantClass>(pool, u2At(pc + 1)));
        break;
      case monitorenter:
      case monitorexit:
        v.monitor(static_cast<Value>(op));
        break;
      case multianewarray:
        v.newDimArray(typed<ConstantClass>(pool, u2At(pc + 1)), b[pc + 3]);
        break;
      case Opcodes::wide: {
        // Only the loads, stores, ret and iinc take the prefix; their wide
        // forms end the instruction here.
        if (pc + 4 > n) return false;
        const u1 inner = b[pc + 1];
        const u2 index = u2At(pc + 2);
        if (inner == iinc) {
          if (pc + 6 > n) return false;
          v.increment(index, static_cast<int16_t>(u2At(pc + 4)));
          len = 6;
        } else if (inner >= iload && inner <= aload) {
          v.loadLocal(LOCAL_TYPES[inner - iload], index);
          len = 4;
        } else if (inner >= istore && inner <= astore) {
          v.storeLocal(LOCAL_TYPES[inner - istore], index);
          len = 4;
        } else if (inner == ret) {
          v.ret(index);
          len = 4;
        } else {
          return false;
        }
        break;
      }
      case iload_0:
      case iload_1:
      case iload_2:
      case iload_3:
      case lload_0:
      case lload_1:
      case lload_2:
      case lload_3:
      case fload_0:
      case fload_1:
      case fload_2:
      case fload_3:
      case dload_0:
      case dload_1:
      case dload_2:
      case dload_3:
      case aload_0:
      case aload_1:
      case aload_2:
      case aload_3:
        v.loadLocal(LOCAL_TYPES[(op - iload_0) / 4], static_cast<u2>((op - iload_0) % 4));
        break;
      case istore_0:
      case istore_1:
      case istore_2:
      case istore_3:
      case lstore_0:
      case lstore_1:
      case lstore_2:
      case lstore_3:
      case fstore_0:
      case fstore_1:
      case fstore_2:
      case fstore_3:
      case dstore_0:
      case dstore_1:
      case dstore_2:
      case dstore_3:
      case astore_0:
      case astore_1:
      case astore_2:
      case astore_3:
        v.storeLocal(LOCAL_TYPES[(op - istore_0) / 4], static_cast<u2>((op - istore_0) % 4));
        break;
      case iaload:
      case laload:
      case faload:
      case daload:
      case aaload:
      case baload:
      case caload:
      case saload:
        v.arrayLoad(ARRAY_TYPES[op - iaload]);
        break;
      case iastore:
      case lastore:
      case fastore:
      case dastore:
      case aastore:
      case bastore:
      case castore:
      case sastore:
        v.arrayStore(ARRAY_TYPES[op - iastore]);
        break;
      case pop:
      case pop2:
      case dup:
      case dup_x1:
      case dup_x2:
      case dup2:
      case dup2_x1:
      case dup2_x2:
      case swap:
        v.stackManipulation(static_cast<Value>(op));
        break;
      case iadd:
      case ladd:
      case fadd:
      case dadd:
      case isub:
      case lsub:
      case fsub:
      case dsub:
      case imul:
      case lmul:
      case fmul:
      case dmul:
      case idiv:
      case ldiv:
      case fdiv:
      case ddiv:
      case irem:
      case lrem:
      case frem:
      case drem:
      case ishl:
      case lshl:
      case ishr:
      case lshr:
      case iushr:
      case lushr:
      case iand:
      case land:
      case ior:
      case lor:
      case ixor:
      case lxor:
        v.binaryArithmetic(static_cast<Value>(op));
        break;
      case ineg:
      case lneg:
      case fneg:
      case dneg:
        v.negate(LOCAL_TYPES[op - ineg]);
        break;
      case i2l:
      case i2f:
      case i2d:
      case l2i:
      case l2f:
      case l2d:
      case f2i:
      case f2l:
      case f2d:
      case d2i:
      case d2l:
      case d2f: {
        static const Java::Type from[4] = {INT, LONG, FLOAT, DOUBLE};
        const int k = op - i2l;
        const int src = k / 3;
        const int rest = k % 3;
        v.castPrimitive(from[src], from[rest < src ? rest : rest + 1]);
        break;
      }
      case i2b:
        v.castPrimitive(INT, BYTE);
        break;
      case i2c:
        v.castPrimitive(INT, CHAR);
        break;
      case i2s:
        v.castPrimitive(INT, SHORT);
        break;
      case lcmp:
      case fcmpl:
      case fcmpg:
      case dcmpl:
      case dcmpg:
        v.compare(static_cast<Value>(op));
        break;
      case ireturn:
      case lreturn:
      case freturn:
      case dreturn:
      case areturn:
        v.methodReturn(LOCAL_TYPES[op - ireturn]);
        break;
      case return_:
        v.methodReturn(VOID);
        break;
      // Opcodes past jsr_w (reserved, never valid in a class file) make no
      // call. Each is a case all the same: with every byte value a case, the
      // jump needs no range test.
      case 0xca:
      case 0xcb:
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
      case 0xd9:
      case 0xda:
      case 0xdb:
      case 0xdc:
      case 0xdd:
      case 0xde:
      case 0xdf:
      case 0xe0:
      case 0xe1:
      case 0xe2:
      case 0xe3:
      case 0xe4:
      case 0xe5:
      case 0xe6:
      case 0xe7:
      case 0xe8:
      case 0xe9:
      case 0xea:
      case 0xeb:
      case 0xec:
      case 0xed:
      case 0xee:
      case 0xef:
      case 0xf0:
      case 0xf1:
      case 0xf2:
      case 0xf3:
      case 0xf4:
      case 0xf5:
      case 0xf6:
      case 0xf7:
      case 0xf8:
      case 0xf9:
      case 0xfa:
      case 0xfb:
      case 0xfc:
      case 0xfd:
      case 0xfe:
      case 0xff:
        break;
    }
    // Only a label's frame stops the decoding (tested where it is passed);
    // the visit refuses a code whose stream is in error when it ends.
    pc += len;
  }
  return true;
}

}  // namespace RUD
