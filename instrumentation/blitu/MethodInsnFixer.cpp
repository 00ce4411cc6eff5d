/*
 * Counts a method's instructions while leaving out those that belong to hook calls. analyze gets
 * the code and pool and starts the walk, in which count_ numbers the instructions as they stand
 * and fixed_ counts the method's own before limit_. Instructions inserted ahead of a hook call are
 * recognised only at the call, so they are counted first and taken back there, from the delegate
 * too.
 */
#include "instrumentation/blitu/MethodInsnFixer.h"

#include <climits>

#include "classfile/ConstPoolElement.h"
#include "classfile/Opcodes.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "jvm/Context.h"
#include "jvm/Method.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace {

const std::string kHookPackage = "com/dunmere/lorvik/agent/a/zor/";
const std::string kHookClass = "com/dunmere/lorvik/agent/a/zor/N";

}  // namespace

MethodInsnFixer::MethodInsnFixer(Zor::Method& method, int instructionIndex)
    : method_(&method), haveCode_(false), limit_(instructionIndex), delegate_(nullptr) {}

MethodInsnFixer::MethodInsnFixer(Zor::Method& method, BLITUInstructionHandler* delegate)
    : method_(&method), haveCode_(false), limit_(INT_MAX), delegate_(delegate) {}

MethodInsnFixer::MethodInsnFixer(const BLITUMethodCode& code, int instructionIndex)
    : method_(nullptr), code_(code), haveCode_(true), limit_(instructionIndex), delegate_(nullptr) {}

MethodInsnFixer::MethodInsnFixer(const BLITUMethodCode& code, BLITUInstructionHandler* delegate)
    : method_(nullptr), code_(code), haveCode_(true), limit_(INT_MAX), delegate_(delegate) {}

int MethodInsnFixer::analyze() {
  if (!haveCode_) {
    if (method_ == nullptr || !BLITUMethodCode::read(*method_, code_)) return -1;
    haveCode_ = true;
  }
  if (code_.pool == nullptr || !pool_.read(code_.pool, code_.poolBytes, code_.poolCount)) {
    Zor::Context* ctx = method_ != nullptr ? method_->context() : nullptr;
    if (ctx != nullptr && ctx->lastError() != 0) {
      ApplicationServices::logger().error(
          "RLC (Parser): CP not found (JVMTI error: " + std::to_string(ctx->lastError()) + ")");
    }
    return -1;
  }
  return walk() ? fixed_ : -1;
}

int MethodInsnFixer::convertBytecodeToInstructions(int instructionIndex) {
  // Needs an earlier analyze that read the pool, even when the code was given to the constructor.
  if (!haveCode_ || !pool_.valid()) return -1;
  limit_ = instructionIndex;
  return walk() ? fixed_ : -1;
}

bool MethodInsnFixer::walk() {
  return BLITUInstructionWalker::walk(this, code_, BLITUInstructionWalker::SKIP_NONE);
}

std::string MethodInsnFixer::readOwnerFromConstantPool(int index) const {
  // Pool indexes have 16 bits; the cast would turn a wider one into the number of another entry.
  if (index <= 0 || index > 0xFFFF) return std::string();
  return std::string(pool_.pool().get<RUD::ConstantMethodRef>(static_cast<RUD::u2>(index)).className);
}

std::string MethodInsnFixer::readMethodFromConstantPool(int index) const {
  if (index <= 0 || index > 0xFFFF) return std::string();
  return std::string(pool_.pool().get<RUD::ConstantMethodRef>(static_cast<RUD::u2>(index)).name);
}

// Starts the counters afresh, as the same object can walk again with another limit.
bool MethodInsnFixer::prepareForWalk() {
  count_ = 0;
  fixed_ = 0;
  pending_ = 0;
  return delegate_ == nullptr || delegate_->prepareForWalk();
}

bool MethodInsnFixer::processInstruction(unsigned char opcode, const unsigned char* code,
                                         unsigned short length) {
  if (count_ > limit_) return false;
  // The instruction after an "...F" call is passed over whatever it is: not counted in fixed_ and
  // not shown to the delegate.
  if (pending_ > 0) {
    --pending_;
    ++count_;
    return true;
  }
  if (opcode == RUD::Opcodes::invokestatic) {
    const int index = (code[1] << 8) | code[2];
    const std::string owner = readOwnerFromConstantPool(index);
    if (owner.compare(0, kHookPackage.size(), kHookPackage) == 0) {
      // A call of a frame class ("...F") hands its result to the next
      // instruction, which the engine inserted with it.
      if (owner.back() == 'F') ++pending_;
      if (owner == kHookClass) {
        const std::string name = readMethodFromConstantPool(index);
        if (name == "EHh") {
          // The dup of the thrown exception before the call.
          --fixed_;
          // The delegate has already been handed the dup, so it is told to take it back.
          if (delegate_ != nullptr) delegate_->skipInstructionInRetrospect(1);
        } else if (name.compare(0, 2, "CH") == 0) {
          // The dup of the caught exception and the load of the frame position.
          fixed_ -= 2;
          if (delegate_ != nullptr) delegate_->skipInstructionInRetrospect(2);
        }
      }
      ++count_;
      return true;
    }
  }
  // The instruction at limit_ is not counted, which makes fixed_ its index. For aload, dup, EHh
  // call, athrow with limit 3, fixed_ goes to 1, 2, back to 1 and stays there: without the
  // inserted pair athrow is instruction 1.
  if (count_ < limit_) ++fixed_;
  ++count_;
  return delegate_ == nullptr || delegate_->processInstruction(opcode, code, length);
}

// Leaves the counters alone, so instructions reported here shift neither index.
bool MethodInsnFixer::skippedInstruction(unsigned char opcode, const unsigned char* code,
                                         unsigned short length) {
  return delegate_ == nullptr || delegate_->skippedInstruction(opcode, code, length);
}

void MethodInsnFixer::prepareForReturningHome() {
  if (delegate_ != nullptr) delegate_->prepareForReturningHome();
}
