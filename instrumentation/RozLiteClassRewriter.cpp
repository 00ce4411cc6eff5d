#include "instrumentation/RozLiteClassRewriter.h"

#include "classfile/Class.h"
#include "instrumentation/GeneratedClassFile.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/SDUTransformer.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/HookNames.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/ClassDump.h"
#include "jvm/Configuration.h"
#include "jvm/RozLiteInstrumentor.h"
#include "jvm/VMInstance.h"

#include <utility>
#include <vector>

namespace {

// Exceptions the JVM itself constructs; their constructions are bracketed so
// that the agent can tell them from the application's own.
const char* const kProtectedExceptions[] = {
    "java/lang/BootstrapMethodError",
    "java/lang/invoke/WrongMethodTypeException",
    "java/lang/AbstractMethodError",
    "java/lang/ArithmeticException",
    "java/lang/ArrayIndexOutOfBoundsException",
    "java/lang/ArrayStoreException",
    "java/lang/ClassCastException",
    "java/lang/ClassCircularityError",
    "java/lang/ClassFormatError",
    "java/lang/ExceptionInInitializerError",
    "java/lang/IllegalAccessError",
    "java/lang/IllegalMonitorStateException",
    "java/lang/IncompatibleClassChangeError",
    "java/lang/InstantiationError",
    "java/lang/InternalError",
    "java/lang/LinkageError",
    "java/lang/NegativeArraySizeException",
    "java/lang/NoClassDefFoundError",
    "java/lang/NoSuchFieldError",
    "java/lang/NoSuchMethodError",
    "java/lang/NullPointerException",
    "java/lang/TypeNotPresentException",
    "java/lang/UnknownError",
    "java/lang/UnsatisfiedLinkError",
    "java/lang/UnsupportedClassVersionError",
    "java/lang/UnsupportedOperationException",
    "java/lang/reflect/InvocationTargetException",
    "java/lang/InstantiationException",
    "java/lang/IllegalAccessException",
    "java/security/NoSuchProviderException",
    "java/security/NoSuchAlgorithmException",
    "java/security/GeneralSecurityException",
};

// Room for a class's rewrite: its size now and what the hooks add.
size_t writtenSizeHint(int length) {
  if (length <= 0) return 0;
  const size_t size = static_cast<size_t>(length);
  return size + size / 4 + 512;
}

}  // namespace

RozLiteClassRewriter& RozLiteClassRewriter::instance() {
  // Never destroyed: class-loading threads may use it while the process exits.
  static RozLiteClassRewriter* rewriter = new RozLiteClassRewriter();
  return *rewriter;
}

RozLiteClassRewriter::RozLiteClassRewriter() {
  for (const char* name : kProtectedExceptions) AthrowVisitor::addProtectedException(name);
}

bool RozLiteClassRewriter::instrumentClass(Zor::ClassBytes& bytes, Zor::Configuration& config,
                                           const Request& request, const std::string& name) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  std::vector<unsigned char> rewritten;
  {
    // The model is read over the loaded bytes, without a copy: they stay
    // as the JVM handed them for the whole hook call, and the model and
    // everything viewing it (pool texts, names, raw attributes) end with
    // this block, before the hook's bytes are replaced. Nothing here
    // writes into them: a change first copies what it changes.
    RUD::Class model;
    RUD::ClassBytesStream in(
        RUD::readOver, bytes.data(),
        bytes.data() != nullptr && bytes.length() > 0 ? static_cast<size_t>(bytes.length()) : 0);
    in >> model;
    if (in.error) {
      vm->zorError("V-INST: transform failed - unreadable class: " + name, false);
      return false;
    }
    const size_t readPoolSlots = model.pool.slotCount();
    Zor::Class* klass = request.klass != nullptr && *request.klass != Zor::Null ? request.klass : nullptr;
    InstrumentationProfile profile(model, klass, request.threadRoute, request.userClass, request.isThrowable,
                                   request.isClassLoader, request.loaderId);
    for (unsigned i = 0; i < model.methods.size(); ++i) {
      RUD::Method& method = model.methods[i];
      if (!profile.profile(method).apply()) {
        vm->zorError("V-INST: transform failed - instrumenting method: " + name + "." + method.name +
                         method.descriptor,
                     false);
        return false;
      }
    }
    Zor::RozLiteInstrumentor::addThreadMethods(model);
    // Most of the platform's classes get nothing: every method was left as
    // read and nothing joined the pool, so the bytes written would be the
    // loaded ones. The hook then hands none back: writing them costs as
    // much as reading the class, and the JVM keeps a copy of the loaded
    // bytes of every class whose bytes an agent replaced (for later
    // retransformations), which it need not keep for these.
    if (!profile.codeVisited() && model.name != HookNames::kThreadClass && !request.toWrite &&
        model.pool.slotCount() == readPoolSlots)
      return true;
    // Written once into room for the class and a little growth (the hook
    // calls and frames it gains), then handed over as it is: no vector
    // doubled up to the size, no copy of the result. The room is an earlier
    // class's buffer when one is spare: fresh heap pages fault on first write.
    rewritten = Zor::ClassBytes::writtenBuffer(writtenSizeHint(bytes.length()));
    if (!GeneratedClassFile::toBytes(model, rewritten)) {
      vm->zorError("V-INST: transform failed - generated an invalid class: " + name, false);
      profile.revert();
      return false;
    }
    if (request.toWrite && !Zor::ClassDump::write(config.pathToWriteExperimentalClasses(),
                                                  name + ".post.class", rewritten.data(), rewritten.size())) {
      vm->zorError("NLI: transform error - failed to write post-class file to disk for: " + name, false);
      profile.revert();
      return false;
    }
  }
  bytes = std::move(rewritten);
  return true;
}

bool RozLiteClassRewriter::transformSDU(Zor::Configuration& config, Zor::ClassBytes& bytes,
                                        const std::string& dumpName, bool toWrite) {
  return Zor::SDUTransformer::transform(config, bytes, dumpName, toWrite);
}
