#include "jvm/ScopedExecution.h"

#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

#include <string>

namespace Zor {

namespace {
// A plain flag, not a depth counter: the end of any scope sets it back.
thread_local bool _isNativeThread = true;
}  // namespace

ScopedExecution::ScopedExecution(const char* name, Context* ctx, bool persistent)
    : ctx_(nullptr), valid_(false), attachedHere_(false) {
  _isNativeThread = false;
  if (ctx != nullptr && ctx->jni() != nullptr) {
    valid_ = true;
    ctx_ = new Context(ctx);
  } else {
    ctx_ = new Context(name, true);
    valid_ = ctx_->jni() != nullptr;
    // False on a thread the JVM already knew: the context borrowed its
    // environment, and a pending exception stays with its owner.
    attachedHere_ = ctx_->attached();
  }
  if (!valid_) {
    static const std::string prefix = "FATAL ERROR: ";
    VM::Instance::inst()->zorError(prefix + (name != nullptr ? name : "") + " initialization failed!", false);
  } else if (persistent) {
    ctx_->makePersistent();
  }
}

ScopedExecution::~ScopedExecution() {
  // A Java exception must never be left pending on a thread that only this
  // scope attached: nothing on a native thread would ever clear it.
  if (attachedHere_ && valid_ && ctx_->hasException()) ctx_->clearException();
  delete ctx_;
  _isNativeThread = true;
}

bool ScopedExecution::isNativeThread() {
  return _isNativeThread;
}

ScopedDiagLogger::ScopedDiagLogger() : on_(false), logger_(nullptr) {
  VM::Instance* vm = VM::Instance::inst();
  on_ = vm->config()->logDiagLogs();
  if (on_) logger_ = vm->createLoggerObject();
}

ScopedDiagLogger::~ScopedDiagLogger() {
  if (on_ && logger_ != nullptr) VM::Instance::inst()->flushAndDeleteLoggerObject(logger_);
}

}  // namespace Zor
