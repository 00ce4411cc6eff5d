#include "instrumentation/visitors/ClassLoaderVisitor.h"

const char* const ClassLoaderVisitor::AGENT_PACKAGE_PREFIX = "com.dunmere.lorvik.agent.";

ClassLoaderVisitor::ClassLoaderVisitor(bool framesNeeded, int nameSlot)
    : framesNeeded_(framesNeeded), nameSlot_(nameSlot) {}

ClassLoaderVisitor::ClassLoaderVisitor(RUD::CodeVisitor& next, bool framesNeeded, int nameSlot)
    : InsertingVisitor(next), framesNeeded_(framesNeeded), nameSlot_(nameSlot) {}

ClassLoaderVisitor::~ClassLoaderVisitor() = default;

void ClassLoaderVisitor::begin() {
  RUD::CodeVisitor::begin();
  // The name, the loader's flag and a null loader: three values on the
  // empty stack of the entry.
  InsertedLimits::AtDepth entry(limits(), 0);
  pushes(3);
  const RUD::Java::Type reference = RUD::Java::ConstObjectType::TYPE;
  // if (name.startsWith(prefix)) return Class.forName(name, true, null);
  loadLocal(reference, nameSlot_);
  loadConstant(std::string(AGENT_PACKAGE_PREFIX));
  invoke(RUD::Opcodes::invokevirtual, methodRef("java/lang/String", "startsWith", "(Ljava/lang/String;)Z"));
  RUD::LabelId ownCode = newLabel();
  conditionalJump(RUD::Opcodes::ifeq, ownCode);
  loadLocal(reference, nameSlot_);
  loadConstant(RUD::Java::Int(1));
  loadConstant(RUD::Java::null);
  invoke(RUD::Opcodes::invokestatic,
         methodRef("java/lang/Class", "forName",
                   "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;"));
  methodReturn(reference);
  // Nothing has changed the locals yet: the entry frame holds at the label.
  RUD::Frame frame = framesNeeded_ ? baseFrame() : RUD::Frame::Invalid;
  label(ownCode, frame);
}
