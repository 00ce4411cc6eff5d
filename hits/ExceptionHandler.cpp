#include "hits/ExceptionHandler.h"

#include <atomic>
#include <mutex>

#include "config/AgentSettings.h"
#include "core/AgentApp.h"
#include "hits/RecordingLocationCalculator.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/blitu/SwallowLocator.h"
#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/CollectionIds.h"
#include "platform/ConcurrentSet.h"
#include "platform/FailedStorageLogger.h"
#include "platform/MirvaneLogger.h"

namespace {

using ClassStorage = Zor::TypedStorage<ClassCache, Zor::Class, false>;

MirvaneLogger& log() {
  return ApplicationServices::logger();
}

bool relevant(const ClassCache& cache) {
  return cache.inFilter && !cache.exFilter && !cache.banned;
}

// Control-flow throwables of frameworks: thrown by design on every request,
// never a fault of the application.
const char* const kIgnoredNames[] = {
    "play/mvc/results/Result",
    "org/jruby/exceptions/JumpException$FlowControlException",
    "scala/runtime/NonLocalReturnControl",
};

// Global references of the ignored classes that were prepared; they stay
// until the library unloads (one per name and class loader, so few).
ConcurrentSet<jclass>& ignoredClasses() {
  static ConcurrentSet<jclass> set(CollectionIds::kExceptionHandlerClasses);
  return set;
}
// Serialises additions, so that a class is never added twice.
std::mutex ignoredWriters;

std::atomic<bool> exceptionTypesInitialized{false};

bool engineOn() {
  return HitHandler::switches().engineOn;
}

bool pendingExceptionsDisabled() {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  Zor::Configuration* config = vm != nullptr ? vm->config() : nullptr;
  return config != nullptr && config->disablePendingExceptions();
}

bool swallowHandling() {
  AgentApp* app = AgentApp::app.load();
  AgentSettings* settings = app != nullptr ? app->settings() : nullptr;
  return settings != nullptr && settings->keepHandlingSwallowEnabled();
}

bool isInstance(Zor::Object& object, Zor::Class* cls) {
  return cls != nullptr && object.instanceOf(*cls);
}

}  // namespace

// ------------------------------------------------------------ classification

void ExceptionHandler::initExceptionTypes(Zor::Context*) {
  exceptionTypesInitialized.store(
      Zor::Classes::RuntimeException::_initialized && Zor::Classes::Exception::_initialized &&
      Zor::Classes::Error::_initialized && Zor::Classes::Throwable::_initialized &&
      Zor::Classes::AssertionError::_initialized);
}

int ExceptionHandler::findExceptionType(Zor::Object& exception) {
  if (!exceptionTypesInitialized.load()) return TYPE_UNKNOWN;
  if (exception == Zor::Null) return TYPE_UNKNOWN;
  Zor::Context* ctx = exception.context();
  {
    ConcurrentSet<jclass>& set = ignoredClasses();
    auto end = set.end();
    for (auto it = set.begin(); !it->equal(end.get()); ++*it) {
      Zor::Class cls(ctx, **it, false);
      if (exception.instanceOf(cls)) return TYPE_IGNORED;
    }
  }
  if (isInstance(exception, Zor::Classes::RuntimeException::type)) return TYPE_RUNTIME_EXCEPTION;
  if (isInstance(exception, Zor::Classes::Exception::type)) return TYPE_EXCEPTION;
  if (isInstance(exception, Zor::Classes::AssertionError::type)) return TYPE_ASSERTION_ERROR;
  if (isInstance(exception, Zor::Classes::Error::type)) return TYPE_ERROR;
  if (isInstance(exception, Zor::Classes::Throwable::type)) return TYPE_THROWABLE;
  return TYPE_UNKNOWN;
}

bool ExceptionHandler::isIgnoredException(const std::string& internalName) {
  for (const char* name : kIgnoredNames) {
    if (internalName == name) return true;
  }
  return false;
}

bool ExceptionHandler::addIgnoredException(Zor::Class& cls) {
  Zor::Context* ctx = cls.context();
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  if (jni == nullptr || cls == Zor::Null) return false;
  std::lock_guard<std::mutex> lock(ignoredWriters);
  ConcurrentSet<jclass>& set = ignoredClasses();
  {
    auto end = set.end();
    for (auto it = set.begin(); !it->equal(end.get()); ++*it) {
      if (jni->IsSameObject(**it, cls.reference())) return false;
    }
  }
  jobject global = jni->NewGlobalRef(cls.reference());
  if (global == nullptr) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return false;
  }
  set.insert(static_cast<jclass>(global));
  return true;
}

int ExceptionHandler::caughtInsideMirvaneCode(Zor::StackFrame& frame, int* index) {
  *index = -1;
  Zor::Method& method = frame.method();
  if (method == Zor::Null) return CATCH_ELSEWHERE;
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    log().error("ERROR: EH::cITC: invalid method class: " +
                std::to_string(Zor::ContextState::getErrorCode(method.context())));
    return CATCH_ELSEWHERE;
  }
  ClassStorage cache(cls.storage());
  if (cache == Zor::Null) {
    FailedStorageLogger::shared().logFailedStorage(cls);
    return CATCH_NOT_EXAMINABLE;
  }
  if (cache.get()->banned) return CATCH_NOT_EXAMINABLE;
  const int ii = HitHandler::locationCalculator().getOriginalInstructionIndex(frame, relevant(*cache.get()));
  if (ii == RecordingLocationCalculator::INSERTED) return CATCH_IN_AGENT_CODE;
  *index = ii;
  return CATCH_ELSEWHERE;
}

int ExceptionHandler::caughtMethodFlag(Zor::StackFrame& frame, bool userFrameBelow) {
  if (engineOn() && pendingExceptionsDisabled()) return CAUGHT;
  Zor::Method& method = frame.method();
  if (method == Zor::Null) return NOT_CAUGHT;
  const bool native = method.isNative();
  if (Zor::ContextState::clearError(method.context()) || native) return NOT_CAUGHT;
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) return NOT_CAUGHT;
  ClassStorage cache(cls.storage());
  if (cache == Zor::Null) {
    FailedStorageLogger::shared().logFailedStorage(cls);
    return NOT_CAUGHT;
  }
  if (relevant(*cache.get())) {
    return swallowHandling() && SwallowLocator::isSwallow(frame) ? CAUGHT_AND_SWALLOWED : CAUGHT;
  }
  return userFrameBelow ? CAUGHT_BY_3RD_PARTY : NOT_CAUGHT;
}

bool ExceptionHandler::hasUserFrameBelow(Zor::Stack& stack, Zor::Method& catchMethod) {
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    Zor::Method& method = it->method();
    if (method == catchMethod) return false;
    Zor::Class& cls = method.declaringClass();
    if (cls == Zor::Null) return false;
    ClassStorage cache(cls.storage());
    if (cache == Zor::Null) {
      FailedStorageLogger::shared().logFailedStorage(cls);
      return false;
    }
    if (relevant(*cache.get())) return true;
  }
  return false;
}
