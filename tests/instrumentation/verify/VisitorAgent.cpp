// A JVMTI agent for verifier runs of the capture engine's code visitors: its
// class-file load hook (early, so that it sees java/lang/Thread) rewrites
//  - java/lang/Thread: the agent's fields ("ie$", "eNCC$", "iS$", "iSP$"), the stack
//    allocation in its constructors, the uncaught-exception report in
//    dispatchUncaughtException, and the six forwarders after its own methods;
//  - java/lang/Throwable: the fields "exh$" and "iE$";
//  - the fixture classes (package ostrel/visit/): every method through the
//    throw-site visitor and the argument-scope visitor, with
//      * the exception-construction visitor in the constructors of classes
//        whose names end in "Ex" (the fixtures' Throwable subclasses);
//      * the class-loader visitor in loadClass(String, boolean) of classes
//        whose names contain "Loader";
//      * the Thread route for classes whose names contain "Routed";
//      * class-file version 49 for classes whose names end in "49".
// "ostrel/visit/ProtectedEx" is the one protected exception class.
// The classes of package ostrel/chain/ go through the method instrumentor's
// whole chain instead, with frame ids from the registry: user classes unless
// their names contain "Other", the Thread route for names containing
// "Routed"; the method "shared" first gets a catch-all entry on the handler
// of its typed one.
// The agent's own fields in JDK classes are added here for the test only;
// the agent adds them with its intrinsic class set-up.
//
// Options, comma-separated:
//   dump=<dir>   write each rewritten class to <dir>/pre/<name>.class (as
//                loaded) and <dir>/post/<name>.class (as rewritten)
//   shared=<dir>, agent=<dir>
//                the folders of the generated frame-slot classes (both on
//                the boot class path); without them the dispatch calls
//                are left out
//   noruntime    run-time instrumentation off: no dispatch calls
//   boot         also rewrite, through the same chain as classes outside
//                the filter, every class of the boot loader that loads once
//                the VM is live (the agent's own classes excepted)
//   oneoperand   guard the catch forwarders of Thread with the one-operand
//                ifne after pushing the position and -1 (the stack at the
//                label then disagrees with its frame), to show that the
//                verifier refuses that form
// It prints to standard error one "visit-agent: hash <class> <hash>" line per
// exception class it stamps, one "visit-agent: failed <class>: <why>" line
// per class it could not rewrite, and at VM death
//   "visit-agent: classes=N boot=B methods=M failed=F".
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodInstrumentor.h"
#include "instrumentation/visitors/AdjustArgumentsVisitor.h"
#include "instrumentation/visitors/AthrowVisitor.h"
#include "instrumentation/visitors/ClassLoaderVisitor.h"
#include "instrumentation/visitors/ExceptionVisitor.h"
#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/RozLiteInstrumentor.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "support/BootModuleReads.h"

namespace {

const char* const FIXTURES = "ostrel/visit/";
const char* const CHAIN_FIXTURES = "ostrel/chain/";
const char* const HOOK_CLASS = "com/dunmere/lorvik/agent/a/zor/N";

std::string dumpDir;
bool oneOperandGuard = false;
bool runtimeInst = true;
bool bootSample = false;
std::atomic<bool> live{false};
std::atomic<long> bootClasses{0};
std::string sharedFolder, agentFolder;
std::atomic<long> classes{0}, methods{0}, failed{0};
std::mutex reportLock;

void report(const std::string& line) {
  std::lock_guard<std::mutex> guard(reportLock);
  std::fprintf(stderr, "visit-agent: %s\n", line.c_str());
  std::fflush(stderr);
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// FNV-1a: the stamp only has to be a known value per class.
long long classHash(const std::string& name) {
  unsigned long long h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return static_cast<long long>(h);
}

using Chain = std::vector<std::unique_ptr<RUD::CodeVisitor>>;

// Runs one chain (outermost first) over a method; the method instrumentor's
// allowance of five more stack slots covers everything the visitors push.
bool rewriteMethod(RUD::Method& m, Chain chain) {
  RUD::Code& code = m.code;
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->next = chain[i + 1].get();
  if (!code.visit(*chain.front(), RUD::Code::Rewrite)) return false;
  code.max_stack = static_cast<RUD::u2>(code.max_stack + 5);
  ++methods;
  return true;
}

void addField(RUD::Class& c, const char* name, const char* descriptor, bool isStatic) {
  const RUD::u2 flags = RUD::FieldModifiers::Public | RUD::FieldModifiers::Volatile |
                        (isStatic ? RUD::FieldModifiers::Static : 0);
  c.fields.adder(name, descriptor, RUD::FieldModifiers(flags));
}

// Turns the two-operand comparison of the catch forwarders into ifne.
class OneOperandGuard : public RUD::CodeVisitor {
 public:
  void conditionalJump(RUD::Opcodes::Value opcode, RUD::LabelId target) override {
    RUD::CodeVisitor::conditionalJump(opcode == RUD::Opcodes::if_icmpeq ? RUD::Opcodes::ifne : opcode,
                                      target);
  }
};

bool rewriteThread(RUD::Class& c, std::string* why) {
  addField(c, "ie$", "Z", true);
  addField(c, "eNCC$", "I", false);
  addField(c, "iS$", "[I", false);
  addField(c, "iSP$", "I", false);
  // The contexts the lite-frame calls keep, and the backup stack hash.
  for (const char* kind : {"pctx", "ctx", "pwctx", "wctx", "dctx", "dwctx"}) {
    const std::string hash = std::string(kind) + "$";
    const std::string position = std::string(kind) + "fi$";
    addField(c, hash.c_str(), "J", false);
    addField(c, position.c_str(), "I", false);
  }
  addField(c, "sh$", "J", false);
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!m.code.hasData()) continue;
    Chain chain;
    if (m.name == "<init>") {
      chain.emplace_back(new LiteModeStackAllocVisitor());
    } else if (m.name == "dispatchUncaughtException" && m.descriptor == "(Ljava/lang/Throwable;)V") {
      chain.emplace_back(new ThreadUncaughtVisitor());
    } else {
      continue;
    }
    chain.emplace_back(new AdjustArgumentsVisitor(m.code));
    if (!rewriteMethod(m, std::move(chain))) {
      *why = "rewrite of " + m.name + m.descriptor + " failed";
      return false;
    }
  }
  Zor::RozLiteInstrumentor::addThreadMethods(c);
  return true;
}

// The written Thread with the catch forwarders' guards replaced (code just
// built is visited only once it was written and read back).
bool replaceGuards(std::vector<unsigned char>& bytes, std::string* why) {
  RUD::ClassBytesStream in(bytes);
  RUD::Class c;
  in >> c;
  for (unsigned i = 0; i < c.methods.size() && !in.error; ++i) {
    RUD::Method& m = c.methods[i];
    if (m.name != "CHhCL" && m.name != "CHhFL") continue;
    OneOperandGuard guard;
    RUD::Code& code = m.code;
    if (!code.visit(guard, RUD::Code::Rewrite)) {
      *why = "guard of " + m.name + " not replaced";
      return false;
    }
  }
  RUD::ClassBytesStream out(bytes.size() + 64);
  out << c;
  if (in.error || out.error) {
    *why = "guards not replaced";
    return false;
  }
  bytes = out.bytes;
  return true;
}

bool rewriteFixture(RUD::Class& c, std::string* why) {
  if (endsWith(c.name, "49")) c.version.major = 49;
  const bool route = contains(c.name, "Routed");
  const bool exception = endsWith(c.name, "Ex");
  if (exception) report("hash " + c.name + " " + std::to_string(classHash(c.name)));
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!m.code.hasData()) continue;
    Chain chain;
    if (exception && m.name == "<init>") {
      chain.emplace_back(
          new ExceptionVisitor(classHash(c.name), false, AthrowVisitor::isProtected(c.name), route));
    }
    chain.emplace_back(new AthrowVisitor(route));
    if (contains(c.name, "Loader") && m.name == "loadClass" &&
        m.descriptor == "(Ljava/lang/String;Z)Ljava/lang/Class;") {
      chain.emplace_back(new ClassLoaderVisitor(c.version.major > 49));
    }
    chain.emplace_back(new AdjustArgumentsVisitor(m.code));
    if (!rewriteMethod(m, std::move(chain))) {
      *why = "rewrite of " + m.name + m.descriptor + " failed";
      return false;
    }
  }
  return true;
}

// A catch-all entry over the range and handler of the first typed one.
void addCatchAll(RUD::Code& code) {
  if (code.exceptionTable.size() == 0) return;
  RUD::ExceptionHandler* typed = *code.exceptionTable.begin();
  RUD::ExceptionHandler* all = code.exceptionTable.add("");
  all->start = typed->start;
  all->end = typed->end;
  all->handler = typed->handler;
}

bool rewriteThroughChain(RUD::Class& c, std::string* why) {
  InstrumentationProfile profile(c, nullptr, contains(c.name, "Routed"), !contains(c.name, "Other"), false,
                                 false, 4);
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (m.name == "shared" && m.code.hasData()) addCatchAll(m.code);
    if (!profile.profile(m).apply()) {
      *why = "rewrite of " + m.name + m.descriptor + " failed";
      return false;
    }
    ++methods;
  }
  return true;
}

void dump(const std::string& kind, const std::string& name, const unsigned char* data, size_t length) {
  if (dumpDir.empty()) return;
  std::string file = dumpDir + "/" + kind + "/" + name + ".class";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

bool isBootSample(const std::string& name, jobject loader) {
  return bootSample && loader == nullptr && live.load() && name.rfind("com/dunmere/", 0) != 0 &&
         name.rfind("ostrel/", 0) != 0 && name != "java/lang/Thread" && name != "java/lang/Throwable";
}

void hook(jvmtiEnv* env, const char* rawName, jobject loader, jint length, const unsigned char* data,
          jint* newLength, unsigned char** newData) {
  if (rawName == nullptr) return;
  const std::string name = rawName;
  const bool boot = isBootSample(name, loader);
  const bool thread = name == "java/lang/Thread";
  const bool throwable = name == "java/lang/Throwable";
  const bool fixture = name.rfind(FIXTURES, 0) == 0;
  const bool chained = name.rfind(CHAIN_FIXTURES, 0) == 0 || boot;
  if (!thread && !throwable && !fixture && !chained) return;
  // Copied through the const overload: the JVM owns the loaded bytes.
  RUD::ClassBytesStream in(data, static_cast<size_t>(length));
  RUD::Class c;
  in >> c;
  std::string why;
  bool ok = !in.error;
  if (!ok) why = "read error";
  if (ok && thread) ok = rewriteThread(c, &why);
  if (ok && throwable) {
    addField(c, "exh$", "J", false);
    addField(c, "iE$", "Z", false);
  }
  if (ok && fixture) ok = rewriteFixture(c, &why);
  if (ok && chained) ok = rewriteThroughChain(c, &why);
  RUD::ClassBytesStream out(length + 1024);
  if (ok) {
    out << c;
    ok = !out.error && !c.hadError();
    if (!ok) why = "write failed: " + c.errorMessage();
  }
  if (ok && thread && oneOperandGuard) ok = replaceGuards(out.bytes, &why);
  unsigned char* copy = nullptr;
  if (ok && env->Allocate(static_cast<jlong>(out.bytes.size()), &copy) != JVMTI_ERROR_NONE) {
    ok = false;
    why = "no memory";
  }
  if (!ok) {
    ++failed;
    report("failed " + name + ": " + why);
    return;
  }
  std::memcpy(copy, out.bytes.data(), out.bytes.size());
  *newData = copy;
  *newLength = static_cast<jint>(out.bytes.size());
  ++classes;
  if (boot) ++bootClasses;
  if (!throwable && !boot) {
    dump("pre", name, data, static_cast<size_t>(length));
    dump("post", name, out.bytes.data(), out.bytes.size());
  }
}

void JNICALL classFileLoadHook(jvmtiEnv* env, JNIEnv*, jclass, jobject loader, const char* name, jobject,
                               jint length, const unsigned char* data, jint* newLength,
                               unsigned char** newData) {
  try {
    hook(env, name, loader, length, data, newLength, newData);
  } catch (const std::exception& e) {
    ++failed;
    report(std::string("failed ") + (name != nullptr ? name : "?") + ": " + e.what());
  }
}

void JNICALL vmInit(jvmtiEnv* env, JNIEnv* jni, jthread) {
  std::string error = addReadsOfModuleOf(env, jni, HOOK_CLASS);
  if (!error.empty()) report(error);
  if (bootSample) {
    // The stand-in's frame calls are loaded and initialised before the
    // sample starts, so that no boot class loads inside their first call.
    jclass frames = jni->FindClass("com/dunmere/lorvik/agent/a/zor/f/v2/LTF");
    jmethodID current = frames != nullptr ? jni->GetStaticMethodID(frames, "gCF", "()I") : nullptr;
    if (current != nullptr) jni->CallStaticIntMethod(frames, current);
    if (jni->ExceptionCheck()) {
      jni->ExceptionClear();
      report("failed warm-up of the frame calls");
    }
    if (frames != nullptr) jni->DeleteLocalRef(frames);
  }
  live = true;
}

void JNICALL vmDeath(jvmtiEnv*, JNIEnv*) {
  report("classes=" + std::to_string(classes.load()) + " boot=" + std::to_string(bootClasses.load()) +
         " methods=" + std::to_string(methods.load()) + " failed=" + std::to_string(failed.load()));
}

void parseOptions(const char* options) {
  std::string all = options != nullptr ? options : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.rfind("dump=", 0) == 0) dumpDir = item.substr(5);
    if (item == "oneoperand") oneOperandGuard = true;
    if (item == "noruntime") runtimeInst = false;
    if (item == "boot") bootSample = true;
    if (item.rfind("shared=", 0) == 0) sharedFolder = item.substr(7);
    if (item.rfind("agent=", 0) == 0) agentFolder = item.substr(6);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_11) != JNI_OK) {
    std::fprintf(stderr, "visit-agent: no JVMTI 11 environment\n");
    return JNI_ERR;
  }
  parseOptions(options);
  AthrowVisitor::addProtectedException("ostrel/visit/ProtectedEx");
  // What the agent's start-up sets before the first class is rewritten.
  Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  config->setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  config->setDisableRuntimeInst(!runtimeInst);
  if (!sharedFolder.empty() && !agentFolder.empty()) {
    config->setSharedBootClasspath(sharedFolder);
    config->setAgentTempPath(agentFolder);
  }
  Zor::Method::localTables = new ZizoDude::GrowablePointersArray();
  // java/lang/Thread and java/lang/Throwable load before VM start.
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.can_generate_all_class_hook_events = 1;
  caps.can_generate_early_class_hook_events = 1;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "visit-agent: no early class hook\n");
    return JNI_ERR;
  }
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ClassFileLoadHook = classFileLoadHook;
  callbacks.VMInit = vmInit;
  callbacks.VMDeath = vmDeath;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return JNI_ERR;
  for (jvmtiEvent e : {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH}) {
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr) != JVMTI_ERROR_NONE) return JNI_ERR;
  }
  return JNI_OK;
}
