// A JVMTI agent for verifier runs of the class-file writer: its class-file
// load hook rewrites classes with a static call at every method entry and a
// call with the exception before every athrow, the way the instrumentation
// inserts its own calls, and lets the JVM (under -Xverify:all) judge the
// result. Before every call of Probe.grow() it inserts 33,000 nops, which
// moves the branches around the call out of a 2-byte offset's reach.
//
// Options, comma-separated:
//   <prefix>     rewrite classes whose internal name starts with it
//   boot         also rewrite every boot class loaded once the VM is live
//   dump=<dir>   write the rewritten classes named by a prefix to <dir>
//   nodup        leave out the dup before the throw call: broken code, which
//                shows that the verifier judges what the agent writes
//   labelnops    also insert a nop after every label the decoder passes on,
//                the way instrumentation inserts code at a branch target or
//                before a `new` whose object a stack-map frame names
// At VM death it prints one line to standard error:
//   "verify-agent: classes=N boot=B methods=M entries=E throws=T failed=F"
// and one "verify-agent: failed <class>: <why>" line per class it could not rewrite.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "support/BootModuleReads.h"

namespace {

const char* const PROBE = "ostrel/verify/Probe";
const int GROWTH = 33000;

jvmtiEnv* jvmti = nullptr;
std::vector<std::string> prefixes;
std::string dumpDir;
bool rewriteBoot = false;
bool dropDup = false;
bool nopsAfterLabels = false;
std::atomic<bool> live{false};
std::atomic<long> classes{0}, bootClasses{0}, methods{0}, entries{0}, throws{0}, failed{0};
std::mutex reportLock;

// Adds Probe.enter() at the entry and Probe.thrown(exception) before athrow.
class ProbeInserter : public RUD::CodeVisitor {
 public:
  using RUD::CodeVisitor::invoke;
  void begin() override {
    RUD::CodeVisitor::begin();
    next->invoke(RUD::Opcodes::invokestatic, methodRef(PROBE, "enter", "()V"));
    ++entries;
  }
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override {
    if (method.className == PROBE && method.name == "grow") {
      for (int k = 0; k < GROWTH; ++k) next->nop();
    }
    RUD::CodeVisitor::invoke(opcode, method);
  }
  void label(RUD::LabelId l, RUD::Frame& f) override {
    RUD::CodeVisitor::label(l, f);
    if (nopsAfterLabels) next->nop();
  }
  void throwException() override {
    if (!dropDup) {
      next->stackManipulation(RUD::Opcodes::dup);
    }
    next->invoke(RUD::Opcodes::invokestatic, methodRef(PROBE, "thrown", "(Ljava/lang/Throwable;)V"));
    RUD::CodeVisitor::throwException();
    ++throwsHere;
  }
  int throwsHere = 0;
};

bool matchesPrefix(const char* name) {
  for (const std::string& p : prefixes) {
    if (std::strncmp(name, p.c_str(), p.size()) == 0) {
      return true;
    }
  }
  return false;
}

void reportFailure(const char* name, const std::string& why) {
  ++failed;
  std::lock_guard<std::mutex> guard(reportLock);
  std::fprintf(stderr, "verify-agent: failed %s: %s\n", name, why.c_str());
}

// The rewritten bytes, or empty with *why set.
std::vector<unsigned char> rewrite(const unsigned char* data, jint length, long* methodCount,
                                   std::string* why) {
  // Copied through the const overload: the JVM owns the loaded bytes.
  RUD::ClassBytesStream in(data, static_cast<size_t>(length));
  RUD::Class c;
  in >> c;
  if (in.error) {
    *why = "read error";
    return {};
  }
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!m.code.hasData()) {
      continue;
    }
    ProbeInserter inserter;
    if (!m.code->visit(inserter, RUD::Code::Rewrite)) {
      *why = "rewrite of " + m.name + m.descriptor + " failed";
      return {};
    }
    // The exception is duplicated for the call: one more stack slot.
    if (inserter.throwsHere > 0) {
      m.code->max_stack = static_cast<RUD::u2>(m.code->max_stack + 1);
      throws += inserter.throwsHere;
    }
    ++*methodCount;
  }
  RUD::ClassBytesStream out(length + 256);
  out << c;
  if (out.error || c.hadError()) {
    *why = "write failed: " + c.errorMessage();
    return {};
  }
  return out.bytes;
}

void hook(jvmtiEnv* env, jobject loader, const char* name, jint length, const unsigned char* data,
          jint* newLength, unsigned char** newData) {
  if (name == nullptr || std::strcmp(name, PROBE) == 0) {
    return;
  }
  const bool byPrefix = matchesPrefix(name);
  const bool boot = !byPrefix && rewriteBoot && loader == nullptr && live.load();
  if (!byPrefix && !boot) {
    return;
  }
  std::string why;
  long methodCount = 0;
  std::vector<unsigned char> bytes = rewrite(data, length, &methodCount, &why);
  if (bytes.empty()) {
    reportFailure(name, why);
    return;
  }
  unsigned char* copy = nullptr;
  if (env->Allocate(static_cast<jlong>(bytes.size()), &copy) != JVMTI_ERROR_NONE) {
    reportFailure(name, "no memory");
    return;
  }
  std::memcpy(copy, bytes.data(), bytes.size());
  *newData = copy;
  *newLength = static_cast<jint>(bytes.size());
  ++classes;
  methods += methodCount;
  if (boot) {
    ++bootClasses;
  }
  if (byPrefix && !dumpDir.empty()) {
    std::string file = dumpDir + "/" + name + ".class";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

void JNICALL classFileLoadHook(jvmtiEnv* env, JNIEnv*, jclass, jobject loader, const char* name, jobject,
                               jint length, const unsigned char* data, jint* newLength,
                               unsigned char** newData) {
  try {
    hook(env, loader, name, length, data, newLength, newData);
  } catch (const std::exception& e) {
    reportFailure(name != nullptr ? name : "?", e.what());
  }
}

// Code in named modules may call the probe (in the boot loader's unnamed
// module) only once each module reads it.
void JNICALL vmInit(jvmtiEnv* env, JNIEnv* jni, jthread) {
  std::string error = addReadsOfModuleOf(env, jni, PROBE);
  if (!error.empty()) {
    std::fprintf(stderr, "verify-agent: %s\n", error.c_str());
    if (error != "AddModuleReads failed") return;
  }
  live = true;
}

void JNICALL vmDeath(jvmtiEnv*, JNIEnv*) {
  std::lock_guard<std::mutex> guard(reportLock);
  std::fprintf(stderr, "verify-agent: classes=%ld boot=%ld methods=%ld entries=%ld throws=%ld failed=%ld\n",
               classes.load(), bootClasses.load(), methods.load(), entries.load(), throws.load(),
               failed.load());
  std::fflush(stderr);
}

void parseOptions(const char* options) {
  std::string all = options != nullptr ? options : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "boot") {
      rewriteBoot = true;
    } else if (item == "nodup") {
      dropDup = true;
    } else if (item == "labelnops") {
      nopsAfterLabels = true;
    } else if (item.rfind("dump=", 0) == 0) {
      dumpDir = item.substr(5);
    } else if (!item.empty()) {
      prefixes.push_back(item);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_11) != JNI_OK) {
    std::fprintf(stderr, "verify-agent: no JVMTI 11 environment\n");
    return JNI_ERR;
  }
  parseOptions(options);
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ClassFileLoadHook = classFileLoadHook;
  callbacks.VMInit = vmInit;
  callbacks.VMDeath = vmDeath;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) {
    return JNI_ERR;
  }
  for (jvmtiEvent e : {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH}) {
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, e, nullptr) != JVMTI_ERROR_NONE) {
      return JNI_ERR;
    }
  }
  return JNI_OK;
}
