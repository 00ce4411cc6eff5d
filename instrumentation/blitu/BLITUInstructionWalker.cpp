/*
 * Steps through a method's bytecode from offset 0, works out where each instruction ends, and
 * hands it to the handler as own or inserted code. The JVM form reads the method into a view first
 * and then runs the same loop as callers that already hold the code. For each instruction the
 * length is checked, then the resolvers judge it, then one handler callback runs. The resolvers
 * carry state between instructions, so they have to see the code in order and from its start.
 */
#include "instrumentation/blitu/BLITUInstructionWalker.h"

#include <cstdio>

#include "classfile/Opcodes.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "instrumentation/blitu/InsnsResolver.h"
#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace {

std::string hex(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

const RUD::u2* const BLITUInstructionWalker::OpcodesSizes = RUD::Opcodes::Sizes;

bool BLITUMethodCode::read(Zor::Method& method, BLITUMethodCode& out) {
  if (method == Zor::Null) return false;
  Zor::Method::ByteCode& code = method.byteCode();
  if (code == Zor::Null) return false;
  out.code = code.bytes();
  out.length = code.length();
  Zor::Class& cls = method.declaringClass();
  // Without a pool these fields keep their defaults in a fresh struct. The walk still runs, but
  // the resolver then finds no owner names and recognises no call by its class.
  if (cls != Zor::Null) {
    Zor::Class::ConstPool& pool = cls.constPool();
    if (pool != Zor::Null) {
      out.pool = pool.bytes();
      out.poolBytes = pool.byteCount();
      out.poolCount = pool.count();
    }
  }
  out.validFrame = method.hasValidFrame();
  out.runtimeInstDisabled = Zor::VM::Instance::inst()->config()->disableRuntimeInst();
  return true;
}

long long BLITUInstructionWalker::getNextOpcodePosition(long long position, const unsigned char* code,
                                                        unsigned char opcode, std::string& error,
                                                        long long codeLength) {
  const RUD::u2 size = OpcodesSizes[opcode];
  if (size != 0) return position + size;
  // The operands of both switches start at the next multiple of 4 after the
  // opcode, counted from the start of the code.
  const long long aligned = (position & ~3LL) + 4;
  if (opcode == RUD::Opcodes::tableswitch) {
    // Checked before the reads: default, low and high fill the 12 bytes from the aligned offset. A
    // codeLength of -1 turns the check off, and the caller then vouches for those bytes.
    if (codeLength >= 0 && aligned + 12 > codeLength) {
      error = "BLITUWalk: Table switch - the operands run past the end of the code";
      return -1;
    }
    const int low = static_cast<int>(readUInt(code + aligned + 4));
    const int high = static_cast<int>(readUInt(code + aligned + 8));
    if (high < low) {
      error = "BLITUWalk: Table switch - the opcode sent us backwards (" + std::to_string(low) + ", " +
              std::to_string(high) + ")";
      return -1;
    }
    // After the 12 fixed bytes come high - low + 1 offsets of four bytes: at position 5 with low 0
    // and high 2, aligned is 8 and the result 32. The subtraction is done in 64 bits because the
    // difference can exceed an int.
    return aligned + 16 + 4 * (static_cast<long long>(high) - low);
  }
  if (opcode == RUD::Opcodes::lookupswitch) {
    if (codeLength >= 0 && aligned + 8 > codeLength) {
      error = "BLITUWalk: Lookup switch - the operands run past the end of the code";
      return -1;
    }
    const int pairs = static_cast<int>(readUInt(code + aligned + 4));
    if (pairs < 0) {
      error = "BLITUWalk: Lookup switch - the opcode sent us backwards (" + std::to_string(pairs) + ")";
      return -1;
    }
    // The default and the pair count take eight bytes, each pair eight more: position 5 with two
    // pairs gives 8 + 8 + 16 = 32.
    return aligned + 8 + 8 * static_cast<long long>(pairs);
  }
  // wide: the modified instruction follows; only iinc carries a constant too.
  if (codeLength >= 0 && position + 1 >= codeLength) {
    error = "BLITUWalk: Wide - the modified instruction runs past the end of the code";
    return -1;
  }
  return code[position + 1] == RUD::Opcodes::iinc ? position + 6 : position + 4;
}

bool BLITUInstructionWalker::walk(BLITUInstructionHandler* handler, Zor::Method* method, signed char skipMode,
                                  bool /*useOriginal*/) {
  if (handler == nullptr) return true;
  if (method == nullptr) return false;
  // The JVM layer holds no original bytecode, so the current one is walked
  // whether or not the original was asked for.
  BLITUMethodCode code;
  if (!BLITUMethodCode::read(*method, code)) return false;
  return walk(handler, code, skipMode);
}

bool BLITUInstructionWalker::walk(BLITUInstructionHandler* handler, const BLITUMethodCode& method,
                                  signed char skipMode) {
  if (handler == nullptr) return true;
  if (method.code == nullptr) return false;
  if (!handler->prepareForWalk()) return false;
  Zor::BLITU::InsnsResolver insns(method, true);
  Zor::BLITU::AlienInstrumentationResolver alien(insns);
  // Read once per walk: a walk takes microseconds, and one answer keeps the
  // resolvers' state consistent from the first instruction to the last.
  const bool resolve = skipMode != SKIP_ALL && GlobalSettings::find<bool>(Roz::ENABLED);
  const unsigned char* code = method.code;
  long long position = 0;
  while (position < method.length) {
    const unsigned char opcode = code[position];
    std::string error;
    const long long next = getNextOpcodePosition(position, code, opcode, error, method.length);
    // Catches the -1 of a failed length and an instruction cut off by the end, such as a
    // three-byte one at 10 in code of length 12. This exit skips prepareForReturningHome.
    if (next <= position || next > method.length) {
      if (error.empty()) {
        error = next <= position
                    ? "BLITUWalk: Failed to run over the bytecode - the opcode sent us backwards (" +
                          hex(opcode) + ", " + hex(position) + " --> " + hex(next) + ")"
                    : "BLITUWalk: Failed to run over the bytecode - the instruction at " + hex(position) +
                          " runs past the end of the code (" + hex(next) + ")";
      }
      ApplicationServices::logger().error(error);
      return false;
    }
    // The JVM keeps a method's code below 65536 bytes, so a length that passed the check fits.
    const unsigned short length = static_cast<unsigned short>(next - position);
    bool own = true;
    if (resolve) {
      // The foreign resolver goes first, and what it claims never reaches the other one, whose
      // prologue matching therefore starts at the first instruction let through.
      if ((skipMode & SKIP_FOREIGN) == 0 && !alien.processInstruction(opcode, code + position, length)) {
        own = false;
      } else if ((skipMode & SKIP_INSERTED) == 0 &&
                 !insns.processInstruction(opcode, code + position, length)) {
        own = false;
      }
    }
    const bool goOn = own ? handler->processInstruction(opcode, code + position, length)
                          : handler->skippedInstruction(opcode, code + position, length);
    if (!goOn) break;
    position = next;
  }
  handler->prepareForReturningHome();
  return true;
}
