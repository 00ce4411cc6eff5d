#include "instrumentation/blitu/InsnsResolver.h"

#include <algorithm>
#include <cstring>

#include "classfile/Opcodes.h"

namespace Zor {
namespace BLITU {

namespace Op = RUD::Opcodes;

const int32_t ConstPoolEntriesSizes[21] = {
    -1,            // 0: no entry
    3,             // Utf8: 3 + its length
    -1,            // 2: no entry
    5,  5,  9, 9,  // Integer, Float, Long, Double
    3,  3,         // Class, String
    5,  5,  5, 5,  // Fieldref, Methodref, InterfaceMethodref, NameAndType
    -1, -1,        // 13, 14: no entry
    4,  3,         // MethodHandle, MethodType
    5,  5,         // Dynamic, InvokeDynamic
    3,  3,         // Module, Package
};

const char* const InsnsResolver::LITE_FRAME_CLASS_NAME = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";
const char* const InsnsResolver::DYNAMIC_INST_CLASS_NAME = "com/dunmere/lorvik/agent/a/zor/f/LmInst$";
const char* const InsnsResolver::GENERATED_CLASS_PREFIX = "com/dunmere/lorvik/agent/a/zor/f/";

namespace {

unsigned u2At(const unsigned char* p) {
  return (unsigned(p[0]) << 8) | p[1];
}

bool isConstantPush(unsigned char op) {
  return (op >= Op::aconst_null && op <= Op::dconst_1) || op == Op::ldc || op == Op::ldc_w ||
         op == Op::ldc2_w;
}

// The slot of a one-byte-index load or store, or of its short forms
// (first..first+3 for slots 0 to 3); -1 for any other opcode.
int slotOf(unsigned char op, const unsigned char* code, unsigned char longForm, unsigned char firstShort) {
  if (op == longForm) return code[1];
  if (op >= firstShort && op <= firstShort + 3) return op - firstShort;
  return -1;
}

int istoreSlot(unsigned char op, const unsigned char* code) {
  return slotOf(op, code, Op::istore, Op::istore_0);
}
int astoreSlot(unsigned char op, const unsigned char* code) {
  return slotOf(op, code, Op::astore, Op::astore_0);
}
int aloadSlot(unsigned char op, const unsigned char* code) {
  return slotOf(op, code, Op::aload, Op::aload_0);
}
int iloadSlot(unsigned char op, const unsigned char* code) {
  return slotOf(op, code, Op::iload, Op::iload_0);
}

bool isReturn(unsigned char op) {
  return op >= Op::ireturn && op <= Op::return_;
}

}  // namespace

InsnsResolver::InsnsResolver(const BLITUMethodCode& method, bool followGuards)
    : method_(method), frameValid_(method.validFrame), followGuards_(followGuards) {
  poolIndexed_ = prepareConstPool();
}

bool InsnsResolver::prepareConstPool() {
  const int count = method_.poolCount;
  if (method_.pool == nullptr || count <= 0) return false;
  offsets_.reset(new int32_t[static_cast<size_t>(count) + 1]);
  std::fill(offsets_.get(), offsets_.get() + count + 1, -1);
  const unsigned char* bytes = method_.pool;
  int32_t offset = 0;
  int index = 1;
  while (offset < method_.poolBytes) {
    const unsigned tag = bytes[offset];
    if (tag >= sizeof ConstPoolEntriesSizes / sizeof ConstPoolEntriesSizes[0] ||
        ConstPoolEntriesSizes[tag] < 0) {
      return false;
    }
    // An entry past the declared count, or one whose bytes run past the end,
    // would send later look-ups outside the pool.
    if (index >= count) return false;
    int32_t size = ConstPoolEntriesSizes[tag];
    if (tag == 1) {
      if (offset + 3 > method_.poolBytes) return false;
      size += static_cast<int32_t>(u2At(bytes + offset + 1));
    }
    if (offset + size > method_.poolBytes) return false;
    offsets_[index] = offset;
    index += (tag == 5 || tag == 6) ? 2 : 1;
    offset += size;
  }
  return true;
}

bool InsnsResolver::readUtf8(int index, std::string& out) const {
  if (!poolIndexed_ || index <= 0 || index >= method_.poolCount) return false;
  const int32_t at = offsets_[index];
  if (at < 0 || method_.pool[at] != 1) return false;
  const unsigned char* p = method_.pool + at;
  out.assign(reinterpret_cast<const char*>(p + 3), u2At(p + 1));
  return true;
}

std::string InsnsResolver::readOwnerFromConstPool(const unsigned char* code) const {
  if (!poolIndexed_) return std::string();
  const int index = static_cast<int>(u2At(code + 1));
  if (index <= 0 || index >= method_.poolCount) return std::string();
  const int32_t ref = offsets_[index];
  if (ref < 0) return std::string();
  const unsigned char refTag = method_.pool[ref];
  if (refTag != 9 && refTag != 10 && refTag != 11) return std::string();
  const int classIndex = static_cast<int>(u2At(method_.pool + ref + 1));
  if (classIndex <= 0 || classIndex >= method_.poolCount) return std::string();
  const int32_t cls = offsets_[classIndex];
  if (cls < 0 || method_.pool[cls] != 7) return std::string();
  std::string name;
  readUtf8(static_cast<int>(u2At(method_.pool + cls + 1)), name);
  return name;
}

bool InsnsResolver::ownerStartsWith(const unsigned char* code, const char* prefix) const {
  const std::string owner = readOwnerFromConstPool(code);
  return !owner.empty() && owner.compare(0, std::strlen(prefix), prefix) == 0;
}

namespace {

// The instruction after the one at code (length bytes), when the method's
// code holds its opcode and the three bytes every check of it reads.
const unsigned char* following(const BLITUMethodCode& method, const unsigned char* code,
                               unsigned short length) {
  const long long at = (code - method.code) + length;
  return at + 3 <= method.length ? method.code + at : nullptr;
}

}  // namespace

bool InsnsResolver::isValidLiteFrameInvoke(unsigned char opcode, const unsigned char* code,
                                           unsigned short length) const {
  if (!isConstantPush(opcode)) return false;
  const unsigned char* next = following(method_, code, length);
  return next != nullptr && next[0] == Op::invokestatic && ownerStartsWith(next, LITE_FRAME_CLASS_NAME);
}

int InsnsResolver::findFrameType(unsigned char opcode, const unsigned char* code,
                                 unsigned short length) const {
  return isValidLiteFrameInvoke(opcode, code, length) ? 5 : 4;
}

bool InsnsResolver::prologueStep(unsigned char opcode, const unsigned char* code, unsigned short length) {
  const int n = sequencePosition_;
  if (frameKind_ == 5) {
    switch (n) {
      case 1:
      case 2:
        return true;
      case 3:
        return isConstantPush(opcode);
      case 4:
      case 6:
        return opcode == Op::invokestatic && ownerStartsWith(code, LITE_FRAME_CLASS_NAME);
      case 5: {
        const int slot = istoreSlot(opcode, code);
        if (slot < 0) return false;
        lowAgentLocal_ = highAgentLocal_ = slot;
        return true;
      }
      case 7: {
        const int slot = astoreSlot(opcode, code);
        if (slot < 0) return false;
        highAgentLocal_ = slot;
        const unsigned char* next = following(method_, code, length);
        if (next == nullptr || next[0] != Op::invokestatic ||
            !ownerStartsWith(next, DYNAMIC_INST_CLASS_NAME)) {
          inPrologue_ = false;
        }
        return true;
      }
      case 8:
        inPrologue_ = false;
        return true;
      default:
        return false;
    }
  }
  switch (n) {
    case 1:
    case 2:
    case 3:
    case 4:
      return true;
    case 5: {
      const int slot = astoreSlot(opcode, code);
      if (slot < 0) return false;
      lowAgentLocal_ = highAgentLocal_ = slot;
      if (method_.runtimeInstDisabled) inPrologue_ = false;
      return true;
    }
    case 6:
      return aloadSlot(opcode, code) >= 0;
    case 7:
      inPrologue_ = false;
      return opcode == Op::invokestatic;
    default:
      return false;
  }
}

bool InsnsResolver::sequenceStep(unsigned char opcode, const unsigned char* code, unsigned short length) {
  ++sequencePosition_;
  const int n = sequencePosition_;
  bool ends = opcode == Op::putfield;
  if (n == 1) {
    // The next opcode alone is read here: a return is one byte, possibly the
    // last of the code.
    const long long nextAt = (code - method_.code) + length;
    const bool returnFollows = nextAt < method_.length && isReturn(method_.code[nextAt]);
    ends = ends || (opcode == Op::invokevirtual && returnFollows) ||
           (opcode == Op::invokestatic && ownerStartsWith(code, LITE_FRAME_CLASS_NAME)) ||
           opcode == Op::getfield;
  } else if (n == 2) {
    const int slot = astoreSlot(opcode, code);
    if (slot >= 0) {
      highAgentLocal_ = std::max(highAgentLocal_, slot);
      ends = true;
    }
  } else if (n == 3) {
    ends = ends || opcode == Op::iastore;
  }
  if (ends) inSequence_ = false;
  return false;
}

bool InsnsResolver::enterGuard(unsigned char opcode, const unsigned char* code, unsigned short length) {
  if (opcode != Op::getstatic || !ownerStartsWith(code, GENERATED_CLASS_PREFIX)) return false;
  const unsigned char* next = following(method_, code, length);
  if (followGuards_ && next != nullptr && next[0] == Op::ifeq) {
    // The guard's ifeq and the block it jumps over were inserted too. The
    // JVM counts a branch offset from the branch's own opcode, so the offset
    // already spans the ifeq's three bytes, and the guard's target is the
    // first instruction after the block: the method's own code again.
    bytesToSkip_ = static_cast<int16_t>(u2At(next + 1));
  }
  return true;
}

bool InsnsResolver::processInstruction(unsigned char opcode, const unsigned char* code,
                                       unsigned short length) {
  if (bytesToSkip_ > 0) {
    bytesToSkip_ -= length;
    return false;
  }
  // A method the capture engine gave no frame of its own (outside the
  // filter, or optimised because it is small, stores nothing or cannot
  // throw) has no prologue, counters or return sequences, but a feature's
  // hook may still stand in it behind its guard: that block is the agent's
  // code all the same.
  if (!frameValid_) return !enterGuard(opcode, code, length);
  if (!active_) return true;
  if (inPrologue_) {
    if (frameKind_ == 0) frameKind_ = findFrameType(opcode, code, length);
    ++sequencePosition_;
    active_ = prologueStep(opcode, code, length);
    if (!active_ || !inPrologue_) sequencePosition_ = 0;
    return !active_;
  }
  if (inSequence_) return sequenceStep(opcode, code, length);

  if (enterGuard(opcode, code, length)) return false;
  const int aload = aloadSlot(opcode, code);
  if (aload >= 0 && lowAgentLocal_ >= 0 && aload >= lowAgentLocal_ && aload <= highAgentLocal_) {
    const unsigned char* next = following(method_, code, length);
    if (aload == lowAgentLocal_ && next != nullptr && next[0] == Op::invokestatic) return true;
    inSequence_ = true;
    sequencePosition_ = 0;
    return false;
  }
  if (lowAgentLocal_ >= 0 && iloadSlot(opcode, code) == lowAgentLocal_) {
    const unsigned char* next = following(method_, code, length);
    if (next != nullptr && next[0] == Op::invokestatic && ownerStartsWith(next, LITE_FRAME_CLASS_NAME)) {
      inSequence_ = true;
      sequencePosition_ = 0;
      return false;
    }
  }
  return true;
}

bool AlienInstrumentationResolver::processInstruction(unsigned char opcode, const unsigned char* code,
                                                      unsigned short length) {
  if (done_ || !resolver_.hasValidFrame()) return true;
  done_ = resolver_.findFrameType(opcode, code, length) == 5;
  return done_;
}

}  // namespace BLITU
}  // namespace Zor
