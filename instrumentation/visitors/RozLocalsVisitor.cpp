/*
 * Weaves frame bookkeeping into a method as its code passes through. begin() must run first,
 * because it fills the two local slots that the later call and return code reads. From then on
 * each numbered call is preceded by a store of its number into the integer stack, and each return
 * by the call that matches the entry one. Inserted calls go through the same invoke overrides as
 * the method's own, so the class name decides which of them get a number.
 */
#include "instrumentation/visitors/RozLocalsVisitor.h"

#include "instrumentation/InstGenerator.h"
#include "instrumentation/visitors/HookNames.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

const char* const kAgentPackage = "com/dunmere/lorvik/agent";

bool startsWith(std::string_view s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Keeps the type a valid index into both call tables: 7 and -1 both become 6, which selects
// unonctx and pnonctx.
int validType(int contextType) {
  return contextType >= 0 && contextType < RozLocalsVisitor::CONTEXT_TYPES
             ? contextType
             : RozLocalsVisitor::CONTEXT_TYPES - 1;
}

}  // namespace

const char* const RozLocalsVisitor::FRAMES_CLASS = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";
const char* const RozLocalsVisitor::CURRENT_FRAME = "gCF";
const char* const RozLocalsVisitor::ENTRY_CALLS[CONTEXT_TYPES] = {"upctx", "uctx",   "upwctx", "uwctx",
                                                                  "udctx", "udwctx", "unonctx"};
// Runs parallel to ENTRY_CALLS and is read with the same index, so the order must match: type 1
// enters with uctx and leaves with pctx.
const char* const RozLocalsVisitor::RETURN_CALLS[CONTEXT_TYPES] = {"ppctx", "pctx",   "ppwctx", "pwctx",
                                                                   "pdctx", "pdwctx", "pnonctx"};

RozLocalsVisitor::RozLocalsVisitor(RUD::CodeVisitor& next, RUD::Code& code, int frameId, int contextType,
                                   long long contextHash, const std::string& methodName)
    : CatchVisitor(next, code, RESERVED_LOCALS, false),
      counter_(0),
      frameId_(frameId),
      contextType_(validType(contextType)),
      contextHash_(contextHash),
      methodName_(methodName) {}

// With no next visitor the numbering starts at 1, not 0.
RozLocalsVisitor::RozLocalsVisitor(RUD::Code& code, int frameId, int contextType, long long contextHash,
                                   const std::string& methodName)
    : CatchVisitor(code, RESERVED_LOCALS, false),
      counter_(1),
      frameId_(frameId),
      contextType_(validType(contextType)),
      contextHash_(contextHash),
      methodName_(methodName) {}

RozLocalsVisitor::~RozLocalsVisitor() = default;

void RozLocalsVisitor::begin() {
  CatchVisitor::begin();
  // The operand stack is empty at method entry, so the stack needs of this block are reckoned from
  // depth 0.
  InsertedLimits::AtDepth entry(limits(), 0);
  pushes(2);  // the context's hash, a long
  loadConstant(RUD::Java::Long(contextHash_));
  invoke(RUD::Opcodes::invokestatic, hookRef(FRAMES_CLASS, ENTRY_CALLS[contextType_], "(J)V"));

  const Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  loadConstant(RUD::Java::Int(frameId_));
  // Without a configuration reallocation counts as allowed, and nSPAR is called.
  const bool noRealloc = config != nullptr && config->disableStackReallocation();
  invoke(RUD::Opcodes::invokestatic, hookRef(FRAMES_CLASS, noRealloc ? "nSPA" : "nSPAR", "(I)I"));
  positionSlot_ = allocateLocal(RUD::VerificationType::Integer);
  storeNewLocal(RUD::Java::Int::TYPE, positionSlot_);

  invoke(RUD::Opcodes::invokestatic, hookRef(FRAMES_CLASS, "gIS", "()[I"));
  // The slot is typed by its descriptor for the verifier, while the store below uses the general
  // object type, as one store instruction serves all references.
  arraySlot_ = allocateLocal(std::string("[I"));
  storeNewLocal(RUD::Java::ConstObjectType::TYPE, arraySlot_);

  // Both slots are set by now, so leaving here drops only the dispatch call; numbering and
  // unregistering still work. The same is true when generation fails below.
  if (config != nullptr && config->disableRuntimeInst()) return;
  if (Zor::InstGenerator::generate(frameId_)) {
    invoke(RUD::Opcodes::invokestatic, methodRef(Zor::InstGenerator::className(frameId_),
                                                 Zor::InstGenerator::methodName(frameId_), "()V"));
  } else {
    Zor::VM::Instance::inst()->zorError("ERROR: Failed to generate instrumentation class for " + methodName_ +
                                            " (frameId = " + std::to_string(frameId_) + ")",
                                        false);
  }
}

void RozLocalsVisitor::methodReturn(const RUD::Java::Type& type) {
  // The position goes above the value being returned and is taken off by the call, which leaves
  // that value in place for the return.
  pushes(1);
  loadNewLocal(RUD::Java::Int::TYPE, positionSlot_);
  invoke(RUD::Opcodes::invokestatic, hookRef(FRAMES_CLASS, RETURN_CALLS[contextType_], "(I)V"));
  CatchVisitor::methodReturn(type);
}

void RozLocalsVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantInterfaceMethodRef& method) {
  if (!startsWith(method.className, kAgentPackage)) addInstructionCounter();
  CatchVisitor::invoke(opcode, method);
}

void RozLocalsVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) {
  // The throw-site report gets a number of its own (the throw's call site);
  // catch-site reports and the agent's frame calls get none.
  const bool hook = startsWith(method.className, HookNames::kHookClass) && method.name != TYPED_CATCH &&
                    method.name != CATCH_ALL;
  if (hook || !startsWith(method.className, kAgentPackage)) addInstructionCounter();
  CatchVisitor::invoke(opcode, method);
}

// An invokedynamic site names no owner class to test, so it is always numbered.
void RozLocalsVisitor::invoke(const RUD::ConstantInvokeDynamic& site) {
  addInstructionCounter();
  CatchVisitor::invoke(site);
}

void RozLocalsVisitor::throwException() {
  CatchVisitor::throwException();
}

// Usable only after begin() has set the slot. It calls no pushes() itself, unlike methodReturn.
void RozLocalsVisitor::loadFrameLocal() {
  loadNewLocal(RUD::Java::Int::TYPE, positionSlot_);
}

// The ranges follow the JVM's short forms for small, byte and short constants: 5 goes as an Int, 6
// as a Byte, 200 as a Short and 40000 as an Int again.
void RozLocalsVisitor::pushInt(int32_t value) {
  if (value >= 0 && value <= 5) {
    loadConstant(RUD::Java::Int(value));
  } else if (value >= -128 && value <= 127) {
    loadConstant(RUD::Java::Byte(static_cast<uint8_t>(value)));
  } else if (value >= -32768 && value <= 32767) {
    loadConstant(RUD::Java::Short(static_cast<int16_t>(value)));
  } else {
    loadConstant(RUD::Java::Int(value));
  }
}

void RozLocalsVisitor::addInstructionCounter() {
  // The array store takes its operands in exactly this order and removes all three, so the
  // arguments of the coming call stay untouched beneath them.
  pushes(3);  // the array, the position and the number
  loadNewLocal(RUD::Java::ConstObjectType::TYPE, arraySlot_);
  loadNewLocal(RUD::Java::Int::TYPE, positionSlot_);
  pushInt(counter_);
  arrayStore(RUD::Java::Int::TYPE);
  // Raised after the push, so the first site gets the starting value. Numbers follow code order,
  // and a call in a loop writes the same one each time.
  ++counter_;
}
