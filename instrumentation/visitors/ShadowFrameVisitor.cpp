/*
 * Stores the current frame position in a new local at method entry, where begin() fills the slot
 * and loadFrameLocal() reads it back for code emitted later. On the thread route the inserted code
 * also tests a static flag and stores -1 while that flag is false.
 */
#include "instrumentation/visitors/ShadowFrameVisitor.h"

#include "instrumentation/visitors/HookNames.h"
#include "instrumentation/visitors/RozLocalsVisitor.h"

ShadowFrameVisitor::ShadowFrameVisitor(RUD::Code& code, bool threadRoute)
    : CatchVisitor(code, RESERVED_LOCALS, threadRoute), threadRoute_(threadRoute) {}

ShadowFrameVisitor::ShadowFrameVisitor(RUD::CodeVisitor& next, RUD::Code& code, bool threadRoute)
    : CatchVisitor(next, code, RESERVED_LOCALS, threadRoute), threadRoute_(threadRoute) {}

ShadowFrameVisitor::~ShadowFrameVisitor() = default;

void ShadowFrameVisitor::begin() {
  CatchVisitor::begin();
  InsertedLimits::AtDepth entry(limits(), 0);
  pushes(1);
  const RUD::ConstantMethodRef& currentFrame =
      hookRef(RozLocalsVisitor::FRAMES_CLASS, RozLocalsVisitor::CURRENT_FRAME, "()I");
  if (!threadRoute_) {
    invoke(RUD::Opcodes::invokestatic, currentFrame);
  } else {
    // Before VM init the agent's Java side cannot be called yet: the
    // position is -1 until the guard is raised.
    RUD::LabelId noAgent = newLabel();
    RUD::LabelId joined = newLabel();
    getField(fieldRef(HookNames::kThreadClass, "ie$", "Z"), true);
    conditionalJump(RUD::Opcodes::ifeq, noAgent);
    invoke(RUD::Opcodes::invokestatic, currentFrame);
    jump(joined);
    RUD::Frame entry = baseFrame();
    // The ifeq has consumed the flag, so this branch target starts with an empty operand stack.
    label(noAgent, entry);
    loadConstant(RUD::Java::Int(-1));
    RUD::Frame withPosition = baseFrame();
    // Both paths arrive with one int on the stack, and the frame must say so or verification
    // fails. The single store below then serves both.
    withPosition.stack.push_back(RUD::VerificationType::Integer);
    label(joined, withPosition);
  }
  position_ = allocateLocal(RUD::VerificationType::Integer);
  storeNewLocal(RUD::Java::Int::TYPE, position_);
}

// Valid only after begin(), as position_ is NO_SLOT until then.
void ShadowFrameVisitor::loadFrameLocal() {
  loadNewLocal(RUD::Java::Int::TYPE, position_);
}
