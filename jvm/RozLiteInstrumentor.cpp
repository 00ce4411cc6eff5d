/*
 * Decides for a class being loaded or retransformed whether its bytes are rewritten, and passes
 * accepted ones to the installed ClassRewriter. transform applies the filters in a fixed order,
 * records whether the class is a throwable or a class loader, and then calls the rewriter. User
 * classes first loaded before VM init are left alone; vmInitDone grants the module reads, opens
 * the guard field in java.lang.Thread and retransforms them, superclasses first. configure must
 * find the Java methods before updateConfig can call one, and classPrepared must have caught
 * java.lang.Class before loadParent can look up a parent's loader.
 */
#include "jvm/RozLiteInstrumentor.h"

#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/ClassDump.h"
#include "jvm/ClassRewriter.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/JavaClassCodeReader.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Loader.h"
#include "jvm/TypeValidator.h"
#include "jvm/VMInstance.h"

#include <algorithm>
#include <cstring>

namespace Zor {

const std::string FORCED_INST_CLASS = "com/dunmere/lorvik/agent/a/zor/SDU";

namespace {

constexpr const char* kBuilderCall = "(Lcom/dunmere/lorvik/agent/a/zor/TC$B;)V";
constexpr const char* kLiteFrameClass = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";
constexpr const char* kModulesIndicator = "java/lang/Module";
constexpr const char* kObjectClass = "java/lang/Object";

std::atomic<ClassRewriter*> installedRewriter{nullptr};

// A failed lookup leaves a Java exception pending, and few JNI calls are allowed in that state, so
// it is cleared here. The null id alone tells the caller.
jmethodID staticMethod(Context* ctx, jclass cls, const char* name) {
  jmethodID id = ctx->jni()->GetStaticMethodID(cls, name, kBuilderCall);
  if (ctx->jni()->ExceptionCheck() == JNI_TRUE) ctx->jni()->ExceptionClear();
  return id;
}

// Hands a new builder to one of the transformer's static methods.
void callWithBuilder(Context* ctx, jclass cls, jmethodID method) {
  Object builder(VM::Instance::inst()->config()->buildVMConfig(ctx));
  ctx->jni()->CallStaticVoidMethod(cls, method, builder.reference());
  if (ctx->jni()->ExceptionCheck() == JNI_TRUE) ctx->jni()->ExceptionClear();
}

// A text shorter than the prefix does not match, while an empty prefix matches every text. An
// empty entry in a set given to anyPrefix, or to anySubstring, therefore selects all classes.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool anyPrefix(const std::set<std::string>& prefixes, const std::string& name) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return startsWith(name, p); });
}

bool anySubstring(const std::set<std::string>& parts, const std::string& name) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const std::string& p) { return name.find(p) != std::string::npos; });
}

void clearException(JNIEnv* jni) {
  if (jni != nullptr && jni->ExceptionCheck() == JNI_TRUE) jni->ExceptionClear();
}

}  // namespace

// Stores the pointer without taking ownership, and the rewriter it replaces is not deleted. A
// transform on another thread may still be using the old one, so a rewriter has to outlive such
// calls.
void ClassRewriter::install(ClassRewriter* rewriter) {
  installedRewriter.store(rewriter);
}

ClassRewriter* ClassRewriter::installed() {
  return installedRewriter.load();
}

RozLiteInstrumentor* RozLiteInstrumentor::instance() {
  // Never destroyed: JVM threads may still load classes while the process exits.
  static RozLiteInstrumentor* transformer = new RozLiteInstrumentor();
  return transformer;
}

RozLiteInstrumentor::RozLiteInstrumentor() {
  initClassRules();
}

void RozLiteInstrumentor::initClassRules() {
  // Their static initialisers fill caches the JVM itself relies on before
  // anything could report an exception from them.
  transformBanned_ = {"java/lang/Integer$IntegerCache", "java/lang/Long$LongCache"};
  allowedAgentClasses_ = {FORCED_INST_CLASS};
}

// Finds the field by its type, not its name: the first one with the static modifier (0x0008) and
// the descriptor "Z". JVMTI lists fields in class-file order, so a static boolean declared ahead
// of the expected one would be picked instead. A field whose data cannot be read is passed over.
jfieldID RozLiteInstrumentor::firstStaticBooleanField(Context* ctx, jclass cls) {
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  if (jvmti == nullptr || cls == nullptr) return nullptr;
  jint count = 0;
  JvmtiMemory<jfieldID> ids;
  if (jvmti->GetClassFields(cls, &count, ids.out(jvmti)) != JVMTI_ERROR_NONE) return nullptr;
  jfieldID found = nullptr;
  for (jint i = 0; i < count && found == nullptr; ++i) {
    jint modifiers = 0;
    JvmtiString name;
    JvmtiString sig;
    if (jvmti->GetFieldModifiers(cls, ids[i], &modifiers) != JVMTI_ERROR_NONE) continue;
    if (jvmti->GetFieldName(cls, ids[i], name.out(jvmti), sig.out(jvmti), nullptr) != JVMTI_ERROR_NONE)
      continue;
    if ((modifiers & 0x0008) != 0 && sig && std::strcmp(sig.get(), "Z") == 0) found = ids[i];
  }
  return found;
}

bool RozLiteInstrumentor::configure(Context* ctx) {
  VM::Instance* vm = VM::Instance::inst();
  if (ctx == nullptr || ctx->jni() == nullptr) return false;
  if (transformer_ == nullptr) {
    transformer_ = new Class(ctx, vm->config()->packagePrefix() + "/TT", true);
    // The handle stays in a member after this call, so it must not keep the caller's context.
    transformer_->revokeContext();
  }
  jclass cls = transformer_->reference();
  if (cls != nullptr) {
    configureMethod_ = staticMethod(ctx, cls, "c");
    updateMethod_ = staticMethod(ctx, cls, "uc");
  }
  // The Java method returns void and its exceptions are cleared, so the static boolean read after
  // the call is the sole sign of success. A missing method or field leaves this false.
  bool accepted = false;
  jfieldID acceptedField = firstStaticBooleanField(ctx, cls);
  if (configureMethod_ != nullptr && acceptedField != nullptr) {
    callWithBuilder(ctx, cls, configureMethod_);
    accepted = ctx->jni()->GetStaticBooleanField(cls, acceptedField) == JNI_TRUE;
  }
  ContextState::clearError(ctx);
  if (!accepted) vm->zorError("Failed to configure transformer", false);
  return accepted;
}

// Works once configure has found the update method. True means that the call was made, not that
// the Java side accepted the values, because an exception from it is cleared.
bool RozLiteInstrumentor::updateConfig(Context* ctx) {
  if (updateMethod_ == nullptr || ctx == nullptr || ctx->jni() == nullptr) return false;
  callWithBuilder(ctx, transformer_->reference(), updateMethod_);
  return true;
}

void RozLiteInstrumentor::classPrepared(Class& cls) {
  if (classClass_.load() != nullptr) return;
  const char* sig = cls.name();
  JNIEnv* jni = cls.context() != nullptr ? cls.context()->jni() : nullptr;
  if (sig == nullptr || jni == nullptr || std::strcmp(sig, "Ljava/lang/Class;") != 0) return;
  jmethodID forName = jni->GetStaticMethodID(cls.reference(), "forName",
                                             "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  clearException(jni);
  if (forName == nullptr) return;
  // Set before classClass_, which loadParent tests first: a thread that finds the class must also
  // find the method id. The global reference is needed because a local one would end with the
  // current native call.
  forName_ = forName;
  classClass_.store(static_cast<jclass>(jni->NewGlobalRef(cls.reference())));
}

// ------------------------------------------------------------------ transform

void RozLiteInstrumentor::transform(Loader& loader, const std::string& className, Class& klass,
                                    ClassBytes& bytes) {
  VM::Instance* vm = VM::Instance::inst();
  Configuration& config = *vm->config();
  // A null klass means that the class is being defined for the first time; a redefinition or
  // retransformation arrives with the existing class.
  const bool firstLoad = klass == Null;
  // The first load of a class whose name begins with java/lang/Module shows that this JVM has
  // modules, which lifts the LambdaForm ban in isRetransformBanned.
  if (firstLoad && noModuleSystem_.load() && startsWith(className, kModulesIndicator))
    noModuleSystem_.store(false);
  const bool verbose = config.verboseInst();
  if (verbose) vm->zorInfo("V-INST: entered transform with class " + className, false);
  if (bytes.data() == nullptr) {
    if (verbose) vm->zorInfo("V-INST: transform aborted - null class bytes: " + className, false);
    return;
  }
  std::string name = Class::toInternalName(className);

  // An empty package setting would be a prefix of every name and make each class an agent class,
  // hence the check before the comparison.
  const bool agentClass = !config.filteredPackage().empty() && startsWith(name, config.filteredPackage());
  if (agentClass) {
    if (config.debugInstrumentation()) vm->zorInfo("Loaded Agent Internal Class: " + name, false);
    if (allowedAgentClasses_.count(name) == 0) return;
  }
  if (anySubstring(config.experimentalClassesToBan(), name) ||
      anyPrefix(config.experimentalPackagesToBan(), name)) {
    vm->zorInfo("Roz banned class: " + name, false);
    return;
  }
  const bool inFilter = !agentClass && vm->inFilter(name, false);
  // Just the first load is postponed. The retransformation started by vmInitDone comes with a
  // class object and passes this test.
  if (inFilter && firstLoad && !vmInit_.load()) {
    vm->zorInfo("Roz postponed user class: " + name, false);
    return;
  }
  const bool thirdParty = anySubstring(config.experimental3rdPartyClasses(), name) ||
                          anyPrefix(config.experimental3rdPartyPackages(), name);
  if (thirdParty) vm->zorInfo("Roz 3rd party class: " + name, false);
  bool toWrite = anyPrefix(config.experimentalClassesToWrite(), name);

  const int loaderId = vm->loaderId(loader);
  // Starts as the class's own loader and stays so unless loadParent finds the parent and the
  // loader that defined it.
  int parentLoaderId = loaderId;
  const std::string parentName = loadParent(loader, bytes, &parentLoaderId);
  bool isThrowable = false;
  bool isClassLoader = false;
  // Runs before the skips below, so classes that are left unchanged still go through the throwable
  // and class loader checks.
  classType(loaderId, name, parentLoaderId, parentName, klass, &isThrowable, &isClassLoader);

  if (transformBanned_.count(name) != 0) {
    if (verbose) vm->zorInfo("V-INST: Skipping transform-banned class: " + name, false);
    return;
  }
  ClassRewriter* rewriter = ClassRewriter::installed();
  if (config.disableInst() || rewriter == nullptr || stopped_.load()) return;
  if (verbose) vm->zorInfo("V-INST: transforming " + name, false);
  if (vmInit_.load()) addReadsForLoader(bytes.context(), loader, name);

  if (startsWith(name, FORCED_INST_CLASS)) {
    std::string dumpName = name;
    // The dump name is made flat: a/b/C becomes a_b_C.
    std::replace(dumpName.begin(), dumpName.end(), '/', '_');
    if (!rewriter->transformSDU(config, bytes, dumpName, toWrite))
      vm->zorError("Failed to instrument SDU class.", false);
    return;
  }
  if (toWrite && !ClassDump::safeRelativeName(name)) {
    // The name may come from the class bytes: a dump path made of it must
    // not leave the dump folder.
    vm->zorError("Class dump refused, the class name is not a safe path: " + name, false);
    toWrite = false;
  }
  // The original bytes are saved before the rewriter gets the same ClassBytes object. If the write
  // fails, the class is not instrumented either.
  if (toWrite && !ClassDump::write(config.pathToWriteExperimentalClasses(), name + ".pre.class", bytes.data(),
                                   static_cast<size_t>(bytes.length()))) {
    vm->zorError("NLI: transform error - failed to write pre-class file to disk for: " + name, false);
    return;
  }
  const bool userClass = inFilter && !thirdParty;
  ClassRewriter::Request request{&klass,  userClass,       isThrowable, isClassLoader,
                                 toWrite, !vmInit_.load(), loaderId};
  if (rewriter->instrumentClass(bytes, config, request, name)) {
    if (verbose) vm->zorInfo("V-INST: success transforming " + name, false);
    return;
  }
  // A user class that fails gets one more attempt under third-party rules. A class first tried as
  // third party is not tried again.
  if (userClass) {
    vm->zorError("Re-Instrumenting as 3rd party.", false);
    request.userClass = false;
    rewriter->instrumentClass(bytes, config, request, name);
  }
}

// Returns the parent's name as read from the class bytes and writes *parentLoaderId when the
// parent's loader can be determined. On the other paths the caller's value stands.
std::string RozLiteInstrumentor::loadParent(Loader& loader, ClassBytes& bytes, int* parentLoaderId) {
  VM::Instance* vm = VM::Instance::inst();
  std::string parent;
  ZizoDude::JavaClassCodeReader reader(bytes.data(), bytes.length());
  if (!reader.extractParentClassName(parent)) {
    vm->zorError("T failed to extract name (" + std::to_string(bytes.length()) + " bytes)", false);
    return parent;
  }
  // java/lang/Object is loaded before any class can name it, and its loader
  // decides nothing: it is never recorded as a throwable or a class loader.
  // Most classes extend it, and asking Java for it is a call into
  // Class.forName during every such class's load.
  if (parent == kObjectClass) return parent;
  jclass classClass = classClass_.load();
  Context* ctx = bytes.context();
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  if (classClass != nullptr && jni != nullptr && !parent.empty()) {
    // Class.forName expects dots where the class file has slashes: a/b/C becomes a.b.C.
    std::string dotted = parent;
    std::replace(dotted.begin(), dotted.end(), '/', '.');
    jstring javaName = jni->NewStringUTF(dotted.c_str());
    // JNI_FALSE loads the parent without running its static initialiser. The load can itself
    // trigger the class-file load hook, so transform may run for the parent before this call
    // returns.
    jobject loaded = javaName != nullptr ? jni->CallStaticObjectMethod(classClass, forName_, javaName,
                                                                       JNI_FALSE, loader.reference())
                                         : nullptr;
    if (jni->ExceptionCheck() == JNI_TRUE) {
      jni->ExceptionClear();
      vm->zorWarn("Unable to load parent class: " + dotted, false);
    } else if (loaded != nullptr && ctx->jvmti() != nullptr) {
      jobject parentLoader = nullptr;
      if (ctx->jvmti()->GetClassLoader(static_cast<jclass>(loaded), &parentLoader) == JVMTI_ERROR_NONE) {
        Loader owner(ctx, parentLoader, true);
        *parentLoaderId = vm->loaderId(owner);
      }
    }
    if (loaded != nullptr) jni->DeleteLocalRef(loaded);
    if (javaName != nullptr) jni->DeleteLocalRef(javaName);
  }
  return parent;
}

// On a first load there is no class object to ask, so the answer comes from names and loader ids.
// For an existing class the JVM's own type relation is used.
void RozLiteInstrumentor::classType(int loaderId, const std::string& name, int parentLoaderId,
                                    const std::string& parentName, Class& klass, bool* isThrowable,
                                    bool* isClassLoader) {
  if (klass == Null) {
    *isThrowable = TypeValidator::isOfType(throwables_, loaderId, name, parentLoaderId, parentName,
                                           TypeValidator::THROWABLE);
    *isClassLoader = TypeValidator::isOfType(classLoaders_, loaderId, name, parentLoaderId, parentName,
                                             TypeValidator::CLASS_LOADER);
  } else {
    *isThrowable = redefinedClassType(throwables_, TypeValidator::THROWABLE, loaderId, name, parentLoaderId,
                                      parentName, klass);
    *isClassLoader = redefinedClassType(classLoaders_, TypeValidator::CLASS_LOADER, loaderId, name,
                                        parentLoaderId, parentName, klass);
  }
  if (*isClassLoader) VM::Instance::inst()->zorInfo("dCLE: ClassLoader detected: " + name, false);
}

bool RozLiteInstrumentor::redefinedClassType(ZizoDude::LocalStorageMap& map, const char* type, int loaderId,
                                             const std::string& name, int parentLoaderId,
                                             const std::string& parentName, Class& klass) {
  Context* ctx = klass.context();
  Class typeClass(ctx, std::string(type), false);
  bool result;
  if (typeClass == Null) {
    result = TypeValidator::isOfType(map, loaderId, name, parentLoaderId, parentName, type);
  } else {
    result = typeClass.assignableFrom(klass);
    // Recorded by name and loader as well, because a first-load check has just the map to go by.
    // This matters for a postponed class, which left transform before its type was checked.
    if (result) TypeValidator::add(map, loaderId, name);
  }
  if (ctx != nullptr) clearException(ctx->jni());
  return result;
}

// ---------------------------------------------------------------- module reads

void RozLiteInstrumentor::addReadsToAllModules(Context* ctx) {
  jobject target = bootUnnamedModule_.load();
  jvmtiEnv* jvmti = ctx->jvmti();
  if (target == nullptr || jvmti == nullptr) return;
  jint count = 0;
  jobject* modules = nullptr;
  if (jvmti->GetAllModules(&count, &modules) != JVMTI_ERROR_NONE) return;
  // One local reference per module (about 70 on a JDK): more than a native
  // frame plans for, which -Xcheck:jni reports.
  ctx->jni()->EnsureLocalCapacity(count + 16);
  for (jint i = 0; i < count; ++i) {
    // The unnamed modules read every module already; asking is harmless.
    jvmti->AddModuleReads(modules[i], target);
    ctx->jni()->DeleteLocalRef(modules[i]);
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(modules));
}

void RozLiteInstrumentor::addReadsForLoader(Context* ctx, Loader& loader, const std::string& name) {
  // Every module of the boot layer was opened at VM init; only modules
  // defined later (new module layers) need it here. They are never defined
  // by the boot loader.
  jobject target = bootUnnamedModule_.load();
  if (target == nullptr || ctx == nullptr || ctx->jvmti() == nullptr || loader.reference() == nullptr) return;
  const size_t slash = name.rfind('/');
  // JVMTI wants the package in slash form: a/b/C gives a/b, and a name without a slash gives the
  // empty string. A package in no named module yields a null module, and there is nothing to add.
  const std::string package = slash == std::string::npos ? std::string() : name.substr(0, slash);
  jobject module = nullptr;
  if (ctx->jvmti()->GetNamedModule(loader.reference(), package.c_str(), &module) != JVMTI_ERROR_NONE ||
      module == nullptr) {
    return;
  }
  ctx->jvmti()->AddModuleReads(module, target);
  ctx->jni()->DeleteLocalRef(module);
}

// ------------------------------------------------------------------- VM init

void RozLiteInstrumentor::vmInitDone(Context* ctx) {
  VM::Instance* vm = VM::Instance::inst();
  if (ctx == nullptr || ctx->jni() == nullptr) return;
  JNIEnv* jni = ctx->jni();
  // Loaded now, before any retransformation can reach code that calls it.
  Class liteFrames(ctx, std::string(kLiteFrameClass), false);
  // The Java frame classes learn of VM init through their own flag.
  jfieldID framesFlag = firstStaticBooleanField(ctx, liteFrames.reference());
  if (framesFlag != nullptr) jni->SetStaticBooleanField(liteFrames.reference(), framesFlag, JNI_TRUE);
  if (vmInit_.load()) return;  // once per process

  Class thread(ctx, std::string("java/lang/Thread"), false);
  // The JDK's own Thread has no such field, so it must have been added when Thread was rewritten.
  // Without it the method stops with vmInit_ still false, and user classes go on being postponed.
  jfieldID guard = thread != Null ? jni->GetStaticFieldID(thread.reference(), "ie$", "Z") : nullptr;
  clearException(jni);
  if (guard == nullptr) {
    vm->zorError("Failed to initialize java.lang.Thread.ie$ field. Instrumentation process was stopped",
                 false);
    return;
  }
  if (liteFrames != Null && bootUnnamedModule_.load() == nullptr) {
    jobject module = jni->GetModule(liteFrames.reference());
    clearException(jni);
    if (module != nullptr) {
      bootUnnamedModule_.store(jni->NewGlobalRef(module));
      jni->DeleteLocalRef(module);
    }
  }
  // Before the guard opens: JDK code rewritten with calls into the agent's
  // classes may run them from then on.
  addReadsToAllModules(ctx);
  jni->SetStaticBooleanField(thread.reference(), guard, JNI_TRUE);
  // Set before the loaded classes are listed. A user class loaded from here on is transformed at
  // once, and one postponed earlier is already loaded or about to be; setting it after the listing
  // would let classes loaded in between miss both.
  vmInit_.store(true);
  vm->zorInfo("VMInit Retransform: Started.", false);
  std::set<std::string> done;
  retransformPostponedUserClasses(ctx, done);
  vm->zorInfo("VMInit Retransform: Finished. Transformed [" + std::to_string(done.size()) + "] classes.",
              false);
}

void RozLiteInstrumentor::retransformPostponedUserClasses(Context* ctx, std::set<std::string>& done) {
  VM::Instance* vm = VM::Instance::inst();
  JNIEnv* jni = ctx->jni();
  // The classes to retransform, superclasses first, as global references:
  // the loaded-classes snapshot (a local reference per class) is released
  // before the first retransformation runs the class-file load hook.
  std::vector<std::pair<jclass, std::string>> order;
  {
    // Remembers signatures that failed the filter, so a superclass shared by many classes is
    // tested once. It is kept apart from done, whose size is reported at the end.
    std::set<std::string> outside;
    LoadedClasses loaded(ctx);
    for (Class& cls : loaded) {
      const char* sig = cls.name();
      // Array classes, such as "[I", have no class file to retransform.
      if (sig == nullptr || sig[0] == '[') continue;
      transformHierarchy(cls, done, outside, order);
    }
  }
  const bool verbose = vm->config()->verboseInst();
  for (auto& entry : order) {
    if (verbose) vm->zorInfo("RT-SUP: About to retransform " + entry.second + "...", false);
    Class cls(ctx, entry.first, false);
    cls.retransform();
    clearException(jni);
    jni->DeleteGlobalRef(entry.first);
  }
}

// Climbs the superclass chain and appends on the way back. If B extends A and both pass the
// filter, a visit to B puts A and then B in the order, and a later visit to A returns at once. The
// climb ends at the first class outside the filter. The global references in the order belong to
// the caller, which deletes each after use.
void RozLiteInstrumentor::transformHierarchy(Class& cls, std::set<std::string>& done,
                                             std::set<std::string>& outside,
                                             std::vector<std::pair<jclass, std::string>>& order) {
  VM::Instance* vm = VM::Instance::inst();
  if (cls == Null) return;
  const char* sigText = cls.name();
  if (sigText == nullptr) return;
  const std::string sig = sigText;
  if (done.count(sig) != 0 || outside.count(sig) != 0) return;
  const std::string name = cls.internalName();
  if (!vm->inFilter(name, false)) {
    outside.insert(sig);
    return;
  }
  transformHierarchy(cls.super(), done, outside, order);
  if (transformBanned_.count(name) != 0 || isRetransformBanned(name)) {
    if (vm->config()->verboseInst()) vm->zorInfo("RT-SUP: Skipped retransforming " + name, false);
  } else if (cls.context() != nullptr && cls.context()->jni() != nullptr) {
    jobject global = cls.context()->jni()->NewGlobalRef(cls.reference());
    if (global != nullptr) order.emplace_back(static_cast<jclass>(global), name);
  }
  // Skipped classes are marked too, so they are not examined again for each subclass.
  done.insert(sig);
}

// The trailing slashes limit the match to these packages and those below them:
// java/lang/reflect/Method matches, java/lang/ref/WeakReference does not.
bool RozLiteInstrumentor::isReflectClass(const std::string& name) {
  return startsWith(name, "java/lang/reflect/") || startsWith(name, "sun/reflect/") ||
         startsWith(name, "jdk/internal/reflect/");
}

// Reflection classes are banned on any JVM. LambdaForm and its nested classes are banned just
// while noModuleSystem_ holds, that is, until transform has seen a java/lang/Module class load.
bool RozLiteInstrumentor::isRetransformBanned(const std::string& name) const {
  VM::Instance* vm = VM::Instance::inst();
  const bool verbose = vm->config()->verboseInst();
  if (verbose) vm->zorInfo("V-INST: entered isRetransformBanned with class " + name, false);
  const bool banned =
      isReflectClass(name) || (noModuleSystem_.load() && startsWith(name, "java/lang/invoke/LambdaForm"));
  if (banned && verbose) vm->zorInfo("V-INST: isRetransformBanned - banned class (" + name + ")", false);
  return banned;
}

}  // namespace Zor
