#include "instrumentation/MethodInstrumentor.h"

#include <atomic>

#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodContextSource.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/ClassLoaderVisitor.h"
#include "instrumentation/visitors/ExceptionVisitor.h"
#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"
#include "instrumentation/visitors/RozLocalsVisitor.h"
#include "instrumentation/visitors/ShadowFrameVisitor.h"
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"
#include "jvm/Class.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

namespace {

std::atomic<MethodContextSource*> contextSource{nullptr};

struct LoaderMethod {
  const char* className;  // null: any class loader
  const char* name;
  const char* descriptor;
};

const LoaderMethod kLoaderMethods[] = {
    {nullptr, "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {"org/eclipse/osgi/internal/loader/ModuleClassLoader", "findClass",
     "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;"},
    {"org/jboss/modules/ModuleClassLoader", "findClass", "(Ljava/lang/String;ZZ)Ljava/lang/Class;"},
};

}  // namespace

void MethodContextSource::install(MethodContextSource* source) {
  contextSource.store(source);
}

MethodContextSource* MethodContextSource::installed() {
  return contextSource.load();
}

MethodInstrumentor::MethodInstrumentor(InstrumentationProfile& profile, RUD::Method& method, int optimization)
    : profile_(&profile),
      method_(&method),
      frameId_(-1),
      contextType_(MethodContextSource::INVALID_CONTEXT),
      contextHash_(-1) {
  if (!profile.userClass()) return;
  const int candidate = profile.generateFrameIndexInProfile(profile.loaderId(), methodKey());
  // 0: the registry could not take the method (out of memory); frame
  // tracking with an id nobody registered would report wrong frames.
  if (candidate <= 0) return;
  if (optimization != 0) {
    Zor::registerLocalsTable(candidate, optimization);
    return;
  }
  frameId_ = candidate;
  Zor::registerLocalsTable(frameId_, 0);
  if (MethodContextSource* source = MethodContextSource::installed()) {
    int kind = MethodContextSource::INVALID_CONTEXT;
    long long hash = -1;
    source->contextOf(method, kind, hash);
    contextType_ = kind;
    contextHash_ = hash;
  }
}

std::string MethodInstrumentor::methodKey() const {
  return profile_->model().name + "." + method_->name + method_->descriptor;
}

bool MethodInstrumentor::isClassLoaderIgnoredMethod() const {
  const std::string& className = profile_->model().name;
  for (const LoaderMethod& row : kLoaderMethods) {
    if (row.className != nullptr && className != row.className) continue;
    if (method_->name == row.name && method_->descriptor == row.descriptor) return false;
  }
  return true;
}

bool MethodInstrumentor::apply() {
  if (!method_->code.hasData()) return true;
  RUD::Class& model = profile_->model();
  const std::string& className = model.name;
  const std::string& name = method_->name;
  RUD::Code& code = method_->code;

  RUD::CodeVisitor* next = new AdjustArgumentsVisitor(code);
  if (profile_->classLoaderClass() && !isClassLoaderIgnoredMethod()) {
    next = new ClassLoaderVisitor(*next, model.version.major >= 50);
  }
  if (frameId_ != -1) {
    next = new RozLocalsVisitor(*next, code, frameId_, contextType_, contextHash_, methodKey());
  } else if (code.exceptionTable.size() > 0) {
    next = new ShadowFrameVisitor(*next, code, profile_->threadRoute());
  }
  const bool route = profile_->threadRoute() && frameId_ == -1;
  Zor::Class& cls = profile_->zorClass() != nullptr ? *profile_->zorClass() : Zor::Class::invalid;
  if (RUD::CodeVisitor* features = Zor::VM::Instance::inst()->getInstrumentationVisitor(
          *next, cls, profile_->loaderId(), className, *method_)) {
    next = features;
  }
  next = new AthrowVisitor(*next, route);
  if (profile_->throwableClass() && name == "<init>") {
    next = new ExceptionVisitor(*next, static_cast<long long>(Zor::VM::Instance::inst()->hash(className)),
                                false, AthrowVisitor::isProtected(className), route);
  }
  if (className == "java/lang/Thread") {
    if (name == "<init>") {
      next = new LiteModeStackAllocVisitor(*next);
    } else if (name == "dispatchUncaughtException" || name == "uncaughtException") {
      next = new ThreadUncaughtVisitor(*next);
    }
  }
  const bool ok = code.visit(*next, RUD::Code::Rewrite);
  next->release();
  if (ok) {
    code.max_stack = static_cast<RUD::u2>(code.max_stack + EXTRA_STACK);
    code.max_locals = static_cast<RUD::u2>(code.max_locals + EXTRA_LOCALS);
  }
  return ok;
}
