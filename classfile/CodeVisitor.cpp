/*
 * Forwards bytecode calls along a chain of visitors linked through next. A call travels until an
 * override keeps it or the chain ends, while newLabel and baseFrame bring an answer back the same
 * way. setPool gives one constant pool to the visitors linked at that moment, and the entry
 * helpers further down need it set before they can return real entries.
 */
#include "classfile/CodeVisitor.h"

namespace RUD {

// The argument is pasted after next->, so the same overload is picked again by the parameter's
// type and dispatched virtually. With no next visitor the call is dropped silently.
#define RUD_PASS_ON(call) \
  if (next) {             \
    next->call;           \
  }

void CodeVisitor::begin() {
  RUD_PASS_ON(begin())
}
void CodeVisitor::loadLocal(const Java::Type& t, u2 i) {
  RUD_PASS_ON(loadLocal(t, i))
}
void CodeVisitor::storeLocal(const Java::Type& t, u2 i) {
  RUD_PASS_ON(storeLocal(t, i))
}
void CodeVisitor::increment(u2 i, int16_t d) {
  RUD_PASS_ON(increment(i, d))
}
void CodeVisitor::loadConstant(std::string_view v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const ConstantClass& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const ConstantMethodType& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const ConstantMethodHandle& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const ConstantDynamic& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Byte& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Short& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Int& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Long& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Float& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::Double& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::loadConstant(const Java::ConstObjectType& v) {
  RUD_PASS_ON(loadConstant(v))
}
void CodeVisitor::arrayLength() {
  RUD_PASS_ON(arrayLength())
}
void CodeVisitor::arrayLoad(const Java::Type& t) {
  RUD_PASS_ON(arrayLoad(t))
}
void CodeVisitor::arrayStore(const Java::Type& t) {
  RUD_PASS_ON(arrayStore(t))
}
void CodeVisitor::negate(const Java::Type& t) {
  RUD_PASS_ON(negate(t))
}
void CodeVisitor::binaryArithmetic(Opcodes::Value o) {
  RUD_PASS_ON(binaryArithmetic(o))
}
// CodeWriter rejects pairs without a JVM instruction: long to byte has to arrive as two calls,
// long to int and then int to byte.
void CodeVisitor::castPrimitive(const Java::Type& f, const Java::Type& t) {
  RUD_PASS_ON(castPrimitive(f, t))
}
void CodeVisitor::castObject(const ConstantClass& c) {
  RUD_PASS_ON(castObject(c))
}
void CodeVisitor::methodReturn(const Java::Type& t) {
  RUD_PASS_ON(methodReturn(t))
}
void CodeVisitor::jump(LabelId l) {
  RUD_PASS_ON(jump(l))
}
void CodeVisitor::conditionalJump(Opcodes::Value o, LabelId l) {
  RUD_PASS_ON(conditionalJump(o, l))
}
void CodeVisitor::newObject(const ConstantClass& c, bool a) {
  RUD_PASS_ON(newObject(c, a))
}
void CodeVisitor::newPrimArray(const Java::Type& t) {
  RUD_PASS_ON(newPrimArray(t))
}
void CodeVisitor::newDimArray(const ConstantClass& c, u1 d) {
  RUD_PASS_ON(newDimArray(c, d))
}
void CodeVisitor::invoke(Opcodes::Value o, const ConstantInterfaceMethodRef& m) {
  RUD_PASS_ON(invoke(o, m))
}
void CodeVisitor::invoke(Opcodes::Value o, const ConstantMethodRef& m) {
  RUD_PASS_ON(invoke(o, m))
}
void CodeVisitor::invoke(const ConstantInvokeDynamic& s) {
  RUD_PASS_ON(invoke(s))
}
void CodeVisitor::stackManipulation(Opcodes::Value o) {
  RUD_PASS_ON(stackManipulation(o))
}
void CodeVisitor::monitor(Opcodes::Value o) {
  RUD_PASS_ON(monitor(o))
}
void CodeVisitor::throwException() {
  RUD_PASS_ON(throwException())
}
void CodeVisitor::compare(Opcodes::Value o) {
  RUD_PASS_ON(compare(o))
}
void CodeVisitor::compareType(const ConstantClass& c) {
  RUD_PASS_ON(compareType(c))
}
void CodeVisitor::getField(const ConstantFieldRef& f, bool s) {
  RUD_PASS_ON(getField(f, s))
}
void CodeVisitor::setField(const ConstantFieldRef& f, bool s) {
  RUD_PASS_ON(setField(f, s))
}
void CodeVisitor::nop() {
  RUD_PASS_ON(nop())
}
// The keys must stay ascending because CodeWriter picks the form from their ends: 3, 4, 5 has size
// 3 == 5 - 3 + 1 and becomes a tableswitch, while 3, 9 becomes a lookupswitch.
void CodeVisitor::switchCase(std::vector<int32_t>& k, std::vector<LabelId>& t, LabelId d) {
  RUD_PASS_ON(switchCase(k, t, d))
}
void CodeVisitor::jsr(LabelId l) {
  RUD_PASS_ON(jsr(l))
}
void CodeVisitor::ret(u2 i) {
  RUD_PASS_ON(ret(i))
}
// CodeWriter swaps a valid frame into its pending one when it places the label, so afterwards f is
// either empty or holds an earlier frame of the same position.
void CodeVisitor::label(LabelId l, Frame& f) {
  RUD_PASS_ON(label(l, f))
}
// CodeWriter emits its last frame and fills in the jump targets here, so extra instructions must
// be sent before this is passed on.
void CodeVisitor::end() {
  RUD_PASS_ON(end())
}
void CodeVisitor::onError(const VisitError& e){RUD_PASS_ON(onError(e))}
#undef RUD_PASS_ON

LabelId CodeVisitor::newLabel() {
  return next ? next->newLabel() : LabelId::Invalid;
}

Frame CodeVisitor::baseFrame() {
  return next ? next->baseFrame() : Frame::Invalid;
}

// Appends v at the tail and leaves v's own next and pool alone, so setPool must run again if v
// needs the pool. A visitor already in the chain must not be added: the links would form a loop
// and forwarding would never end.
void CodeVisitor::addAncestor(CodeVisitor* v) {
  if (next) {
    next->addAncestor(v);
  } else {
    next = v;
  }
}

// Unlinks v without freeing it: with A, B, C linked, A.removeParent(B) leaves A, C. The visitor it
// is called on is not itself a candidate, and a v that is not found changes nothing.
void CodeVisitor::removeParent(CodeVisitor* v) {
  if (next == v) {
    // A null v matches the empty next at the tail, hence the check before reading v->next.
    next = v ? v->next : nullptr;
  } else if (next) {
    next->removeParent(v);
  }
}

void CodeVisitor::setPool(ConstPool* p) {
  pool = p;
  if (next) {
    next->setPool(p);
  }
}

// Every visitor reached must come from plain new. A writer owned by a CodeBuilder has to be
// unlinked first, since that destructor destroys it too.
void CodeVisitor::release() {
  if (next) {
    next->release();
  }
  delete this;
}

// The add call yields an index, or -1 without a pool, and entry() turns -1 into the kind's Invalid
// object, so there is a reference to return either way. The helpers below work alike.
const ConstantClass& CodeVisitor::classRef(const std::string& n) {
  return entry<ConstantClass>(pool ? pool->addClass(n) : -1);
}
const ConstantFieldRef& CodeVisitor::fieldRef(const std::string& o, const std::string& n,
                                              const std::string& d) {
  return entry<ConstantFieldRef>(pool ? pool->addFieldRef(o, n, d) : -1);
}
const ConstantMethodRef& CodeVisitor::methodRef(const std::string& o, const std::string& n,
                                                const std::string& d) {
  return entry<ConstantMethodRef>(pool ? pool->addMethodRef(o, n, d) : -1);
}
const ConstantInterfaceMethodRef& CodeVisitor::interfaceMethodRef(const std::string& o, const std::string& n,
                                                                  const std::string& d) {
  return entry<ConstantInterfaceMethodRef>(pool ? pool->addInterfaceMethodRef(o, n, d) : -1);
}
const ConstantMethodType& CodeVisitor::methodType(const std::string& d) {
  return entry<ConstantMethodType>(pool ? pool->addMethodType(d) : -1);
}
// i is the pool index of the member the handle refers to, so that entry must be added first.
const ConstantMethodHandle& CodeVisitor::methodHandle(u1 k, u2 i) {
  return entry<ConstantMethodHandle>(pool ? pool->addMethodHandle(k, i) : -1);
}
// b counts bootstrap methods and is not a pool index.
const ConstantDynamic& CodeVisitor::constDynamic(u2 b, const std::string& n, const std::string& d) {
  return entry<ConstantDynamic>(pool ? pool->addDynamic(b, n, d) : -1);
}
const ConstantInvokeDynamic& CodeVisitor::invokeDynamic(u2 b, const std::string& n, const std::string& d) {
  return entry<ConstantInvokeDynamic>(pool ? pool->addInvokeDynamic(b, n, d) : -1);
}
const ConstantString& CodeVisitor::constString(const std::string& v) {
  return entry<ConstantString>(pool ? pool->addString(v) : -1);
}
const ConstantInteger& CodeVisitor::constInteger(int32_t v) {
  return entry<ConstantInteger>(pool ? pool->addInteger(v) : -1);
}
const ConstantLong& CodeVisitor::constLong(int64_t v) {
  return entry<ConstantLong>(pool ? pool->addLong(v) : -1);
}
const ConstantFloat& CodeVisitor::constFloat(float v) {
  return entry<ConstantFloat>(pool ? pool->addFloat(v) : -1);
}
const ConstantDouble& CodeVisitor::constDouble(double v) {
  return entry<ConstantDouble>(pool ? pool->addDouble(v) : -1);
}

// Only the writer is destroyed, not visitors linked behind it. A null writer is fine for delete,
// but writerInArena requires a real object.
CodeBuilder::~CodeBuilder() {
  if (writerInArena) {
    writer->~CodeVisitor();
  } else {
    delete writer;
  }
}

}  // namespace RUD
