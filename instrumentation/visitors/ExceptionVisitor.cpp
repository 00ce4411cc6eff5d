/*
 * Inserts field writes on the object in slot 0 ahead of each return it visits, followed on request
 * by a static call taking that object, and then passes the return on. A constructor with several
 * returns gets the whole sequence at each.
 */
#include "instrumentation/visitors/ExceptionVisitor.h"

#include "instrumentation/visitors/HookNames.h"

namespace {

const RUD::Java::Type kReference = RUD::Java::ConstObjectType::TYPE;

}  // namespace

ExceptionVisitor::ExceptionVisitor(long long classHash, bool setFlag, bool report, bool threadRoute)
    : classHash_(classHash), setFlag_(setFlag), report_(report), threadRoute_(threadRoute) {}

ExceptionVisitor::ExceptionVisitor(RUD::CodeVisitor& next, long long classHash, bool setFlag, bool report,
                                   bool threadRoute)
    : InsertingVisitor(next),
      classHash_(classHash),
      setFlag_(setFlag),
      report_(report),
      threadRoute_(threadRoute) {}

ExceptionVisitor::~ExceptionVisitor() = default;

void ExceptionVisitor::methodReturn(const RUD::Java::Type& type) {
  // A constructor returns only once `this` is initialised (by the super
  // call or a delegated constructor), so its fields may be written here.
  pushes(3);  // this and a long
  loadLocal(kReference, 0);
  loadConstant(RUD::Java::Long(classHash_));
  setField(fieldRef(HookNames::kThrowableClass, "exh$", "J"), false);
  // The three slots announced above suffice here too: the first write has consumed its operands,
  // and this one needs two, the reference and an int.
  if (setFlag_) {
    loadLocal(kReference, 0);
    loadConstant(RUD::Java::Int(1));
    setField(fieldRef(HookNames::kThrowableClass, "iE$", "Z"), false);
  }
  if (report_) {
    loadLocal(kReference, 0);
    // The reference stays on the stack while visitors behind this one insert code before the call,
    // so their needs are counted from above it.
    hold(1);
    invoke(RUD::Opcodes::invokestatic,
           methodRef(HookNames::hookOwner(threadRoute_), HookNames::kProtectedConstructed,
                     HookNames::kThrowableArgument));
    release(1);
  }
  RUD::CodeVisitor::methodReturn(type);
}
