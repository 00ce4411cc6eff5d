/*
 * Rewrites the methods of one class for a given kind of instrumentation and hands the result to
 * Java as an object array. The native copies its Java arguments into a request; rewrite looks up
 * the kind's pass and asks it, method by method, for a visitor, where null leaves that method as
 * it is. Each visitor works on a fresh segment recorder, whose bounds travel back beside the new
 * class bytes. The table of passes is shared between threads under a mutex, and an atomic flag
 * remembers that the native is registered.
 */
#include "instrumentation/RunTimeClassPass.h"

#include <atomic>
#include <map>
#include <mutex>

#include "classfile/Class.h"
#include "instrumentation/GeneratedClassFile.h"
#include "instrumentation/visitors/InsertedLimits.h"
#include "instrumentation/visitors/LogSiteCounterVisitor.h"
#include "instrumentation/visitors/RunTimeEntryVisitors.h"
#include "instrumentation/visitors/SegmentRecorder.h"
#include "jvm/Class.h"
#include "jvm/Context.h"
#include "jvm/EntryGuard.h"
#include "jvm/Jni.h"
#include "jvm/classes/AgentClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace {

// Highest counter id accepted, itself included: 1 and 1000 are instrumented, 0 and 1001 leave the
// method alone.
constexpr int kMaxCounter = 1000;

RUD::CodeVisitor* countingPass(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method&,
                               const RunTimeClassPass::Request& request, const std::string&,
                               const std::string& methodKey) {
  const RunTimeClassPass::Target* target = request.find(methodKey);
  // The range is checked on the 64-bit value, before the cast below: 4294967297 would otherwise
  // narrow to 1 and count under another id.
  if (target == nullptr || target->value < 1 || target->value > kMaxCounter) return nullptr;
  return new InvocationCounterVisitor(next, segments, static_cast<int>(target->value));
}

RUD::CodeVisitor* contextPass(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method&,
                              const RunTimeClassPass::Request& request, const std::string& className,
                              const std::string& methodKey) {
  const RunTimeClassPass::Target* target = request.find(methodKey);
  // No range check here: a hash of 0 is as good as another, and only a method that no target names
  // is left alone.
  if (target == nullptr) return nullptr;
  // The flag is the context-debugging switch.
  if (request.flag) {
    ApplicationServices::logger().information("RT-SUP: context method: " + className + "." + methodKey +
                                              ", hash: " + std::to_string(target->value) +
                                              (target->mark ? ", strong" : ", weak"));
  }
  return new ContextEntryVisitor(next, segments, target->value, target->mark);
}

RUD::CodeVisitor* logSitePass(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method& method,
                              const RunTimeClassPass::Request& request, const std::string&,
                              const std::string& methodKey) {
  // The other two passes take the first target of a method; this one gathers them all, as one
  // method can hold several log sites. A target that Site::of refuses is dropped without failing
  // the rest.
  std::vector<LogSiteCounterVisitor::Site> sites;
  for (const RunTimeClassPass::Target& target : request.targets) {
    LogSiteCounterVisitor::Site site;
    if (target.method == methodKey &&
        LogSiteCounterVisitor::Site::of(target.value, target.text, target.count, site))
      sites.push_back(std::move(site));
  }
  if (sites.empty()) return nullptr;
  // Read first: a method whose sites' calls are all missing (the class
  // changed since the sites were found) is not rewritten at all.
  sites = LogSiteCounterVisitor::present(method.code, std::move(sites));
  if (sites.empty()) return nullptr;
  return new LogSiteCounterVisitor(next, segments, std::move(sites));
}

std::mutex passesLock;

// Made on first use and never freed, so it stays usable while static objects are destroyed at
// exit. The map has no locking of its own: callers hold passesLock.
std::map<int, RunTimeClassPass::Pass>& passes() {
  static auto* table = new std::map<int, RunTimeClassPass::Pass>{
      {RunTimeClassPass::REQ_INV_KIND, &countingPass},
      {RunTimeClassPass::CONTEXT_KIND, &contextPass},
      {RunTimeClassPass::LOG_SITE_KIND, &logSitePass},
  };
  return *table;
}

std::atomic<bool> nativeRegistered{false};

// ---- JNI helpers of the native: each result checked, locals freed ----

bool readBytes(JNIEnv* env, jbyteArray array, std::vector<unsigned char>& out) {
  // A null array is a failure but an empty one is not: it leaves out empty, and rewrite answers
  // Unchanged for length 0.
  if (array == nullptr) return false;
  const jsize length = Zor::Jni::length(env, array);
  out.resize(static_cast<size_t>(length));
  if (length > 0) Zor::Jni::readRegion(env, array, 0, length, reinterpret_cast<jbyte*>(out.data()));
  return !Zor::Jni::pending(env);
}

// The i-th string of an array (empty when the array is null or short, or
// the element null); false when reading it raised an exception.
bool readElement(JNIEnv* env, jobjectArray array, jsize i, std::string& out) {
  out.clear();
  if (array == nullptr || i >= Zor::Jni::length(env, array)) return true;
  jstring item = static_cast<jstring>(Zor::Jni::element(env, array, i));
  if (Zor::Jni::pending(env)) return false;
  if (item == nullptr) return true;
  out = Zor::Jni::text(env, item);
  Zor::Jni::deleteLocal(env, item);
  return !Zor::Jni::pending(env);
}

// The arrays run parallel to methods: index i in each describes the same target. Null methods give
// an empty target list, which is not an error.
bool readTargets(JNIEnv* env, jobjectArray methods, jlongArray values, jbooleanArray marks,
                 jobjectArray texts, jintArray counts, std::vector<RunTimeClassPass::Target>& targets) {
  if (methods == nullptr) return true;
  const jsize n = Zor::Jni::length(env, methods);
  std::vector<jlong> numbers(static_cast<size_t>(n), 0);
  std::vector<jboolean> flags(static_cast<size_t>(n), JNI_FALSE);
  std::vector<jint> ordinals(static_cast<size_t>(n), 0);
  // A side array is read only when it covers all n methods, otherwise its defaults stand for the
  // whole list. With 3 methods and 2 values, all three values stay 0, and the counting pass then
  // declines them.
  if (values != nullptr && Zor::Jni::length(env, values) >= n && n > 0)
    Zor::Jni::readRegion(env, values, 0, n, numbers.data());
  if (marks != nullptr && Zor::Jni::length(env, marks) >= n && n > 0)
    Zor::Jni::readRegion(env, marks, 0, n, flags.data());
  if (counts != nullptr && Zor::Jni::length(env, counts) >= n && n > 0)
    Zor::Jni::readRegion(env, counts, 0, n, ordinals.data());
  if (Zor::Jni::pending(env)) return false;
  for (jsize i = 0; i < n; ++i) {
    RunTimeClassPass::Target target;
    jstring item = static_cast<jstring>(Zor::Jni::element(env, methods, i));
    if (Zor::Jni::pending(env)) return false;
    // Only the target is skipped: i still advances, so the methods after a null entry keep their
    // own values.
    if (item == nullptr) continue;
    target.method = Zor::Jni::text(env, item);
    // Freed inside the loop, since local references otherwise last until the native returns and a
    // long method list would pile them up.
    Zor::Jni::deleteLocal(env, item);
    if (!readElement(env, texts, i, target.text)) return false;
    target.value = numbers[static_cast<size_t>(i)];
    target.mark = flags[static_cast<size_t>(i)] == JNI_TRUE;
    target.count = ordinals[static_cast<size_t>(i)];
    targets.push_back(std::move(target));
  }
  return !Zor::Jni::pending(env);
}

// Stores value at index and drops its local reference; false when that
// failed (an exception is then pending).
bool store(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  // Null here means that the call which made the value failed, so callers can pass its result on
  // unchecked.
  if (value == nullptr) return false;
  Zor::Jni::setElement(env, array, index, value);
  Zor::Jni::deleteLocal(env, value);
  return !Zor::Jni::pending(env);
}

// Slot 0 takes the bytes and each method the next three. Two methods give 1 + 3 * 2 = 7 slots: the
// first method fills 1 to 3, the second 4 to 6.
jobjectArray makeResult(JNIEnv* env, const std::vector<unsigned char>& bytes,
                        const std::vector<RunTimeClassPass::MethodSegments>& segments) {
  jclass objectClass = Zor::Jni::findClass(env, "java/lang/Object");
  if (objectClass == nullptr) return nullptr;
  jobjectArray result =
      Zor::Jni::newObjectArray(env, static_cast<jsize>(1 + 3 * segments.size()), objectClass, nullptr);
  Zor::Jni::deleteLocal(env, objectClass);
  if (result == nullptr) return nullptr;
  jbyteArray newBytes = Zor::Jni::newByteArray(env, static_cast<jsize>(bytes.size()));
  if (newBytes != nullptr)
    Zor::Jni::writeRegion(env, newBytes, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  bool ok = !Zor::Jni::pending(env) && store(env, result, 0, newBytes);
  jsize slot = 1;
  for (const RunTimeClassPass::MethodSegments& method : segments) {
    if (!ok) break;
    // The && also sets the order: the descriptor's string is made only once the name is stored, so
    // it is not created with an exception pending.
    ok = store(env, result, slot++, Zor::Jni::newString(env, method.name.c_str())) &&
         store(env, result, slot++, Zor::Jni::newString(env, method.descriptor.c_str()));
    if (!ok) break;
    jintArray bounds = Zor::Jni::newIntArray(env, static_cast<jsize>(method.bounds.size()));
    if (bounds != nullptr && !method.bounds.empty())
      Zor::Jni::writeRegion(env, bounds, 0, static_cast<jsize>(method.bounds.size()),
                            reinterpret_cast<const jint*>(method.bounds.data()));
    ok = !Zor::Jni::pending(env) && store(env, result, slot++, bounds);
  }
  if (ok) return result;
  Zor::Jni::deleteLocal(env, result);
  return nullptr;
}

}  // namespace

// The first match wins, so a second target for the same method goes unseen by callers. The pointer
// leads into targets and holds only while that vector is unchanged.
const RunTimeClassPass::Target* RunTimeClassPass::Request::find(const std::string& methodKey) const {
  for (const Target& target : targets) {
    if (target.method == methodKey) return &target;
  }
  return nullptr;
}

RunTimeClassPass::Pass RunTimeClassPass::installPass(int kind, Pass pass) {
  std::lock_guard<std::mutex> lock(passesLock);
  Pass before = nullptr;
  auto found = passes().find(kind);
  if (found != passes().end()) before = found->second;
  // Null removes the entry instead of storing a null pass. The pass handed back lets a caller
  // restore the former state with a second call.
  if (pass != nullptr) {
    passes()[kind] = pass;
  } else if (found != passes().end()) {
    passes().erase(found);
  }
  return before;
}

RunTimeClassPass::Pass RunTimeClassPass::pass(int kind) {
  std::lock_guard<std::mutex> lock(passesLock);
  auto found = passes().find(kind);
  return found == passes().end() ? nullptr : found->second;
}

RunTimeClassPass::Outcome RunTimeClassPass::rewrite(const unsigned char* data, size_t length,
                                                    const Request& request, std::vector<unsigned char>& out,
                                                    std::vector<MethodSegments>& segments) {
  // Looked up once, so the whole class goes through one pass even if another thread installs a
  // different one meanwhile. The lock is not held while the pass runs.
  const Pass kindPass = pass(request.kind);
  if (kindPass == nullptr || data == nullptr || length == 0) return Outcome::Unchanged;
  // Read over data, which the caller keeps for this call: the model ends here.
  RUD::Class model;
  RUD::ClassBytesStream in(RUD::readOver, data, length);
  in >> model;
  if (in.error) return Outcome::Failed;
  const std::string className(model.name);
  bool changed = false;
  for (unsigned i = 0; i < model.methods.size(); ++i) {
    RUD::Method& method = model.methods[i];
    // Abstract and native methods have no code to visit.
    if (!method.code.hasData()) continue;
    const std::string name(method.name);
    const std::string descriptor(method.descriptor);
    // One recorder per method, because the bounds count instructions within a single method's
    // code.
    auto* recorder = new SegmentRecorder();
    RUD::CodeVisitor* head = kindPass(*recorder, *recorder, method, request, className, name + descriptor);
    if (head == nullptr) {
      // With no visitor there is no chain to release, so the recorder is released directly.
      recorder->release();
      continue;
    }
    InsertedLimits limits;
    limits.tellChain(head, recorder);
    RUD::Code& code = method.code;
    const bool visited = code.visit(*head, RUD::Code::Rewrite);
    // Copied out before the chain is released, as the recorder is not to be used after that.
    const std::vector<int32_t> bounds = recorder->bounds();
    // Released before the result is checked, so a failed visit gives up its visitors too.
    head->release();
    // A class with one method left half rewritten is not handed back.
    if (!visited) return Outcome::Failed;
    // The limits are worked out after the visit, starting from the method's own. If they were too
    // low for the inserted code, the JVM's verifier would reject the class.
    code.max_stack = limits.stackFor(code.max_stack);
    code.max_locals = limits.localsFor(code.max_locals);
    changed = true;
    if (!bounds.empty()) segments.push_back(MethodSegments{name, descriptor, bounds});
  }
  if (!changed) return Outcome::Unchanged;
  if (!GeneratedClassFile::toBytes(model, out)) {
    // These segments describe code that is not delivered, so they must not reach the caller.
    segments.clear();
    return Outcome::Failed;
  }
  return Outcome::Changed;
}

bool RunTimeClassPass::registerNative(Zor::Context* ctx) {
  if (nativeRegistered.load()) return true;
  using Zor::Classes::ClassInstrumentor;
  if (ctx == nullptr || ctx->jni() == nullptr || !ClassInstrumentor::_initialized ||
      ClassInstrumentor::type == nullptr) {
    return false;
  }
  JNIEnv* env = ctx->jni();
  // The descriptor lists run's parameters after env and the class, in the same order. The JVM
  // finds the native by this name and descriptor, so the Java declaration, this string and run
  // must change together.
  JNINativeMethod method{
      const_cast<char*>("r"),
      const_cast<char*>(
          "([BILjava/lang/Object;[Ljava/lang/String;[J[Z[Ljava/lang/String;[IZI)[Ljava/lang/Object;"),
      reinterpret_cast<void*>(&RunTimeClassPass::run)};
  // Registering twice from racing threads binds the same function twice.
  if (Zor::Jni::registerNatives(env, ClassInstrumentor::type->reference(), &method, 1) != JNI_OK) {
    // A CI class without the native leaves a Java error pending. It is cleared for the caller, and
    // the flag stays false so that a later call can try again.
    Zor::Jni::clear(env);
    return false;
  }
  nativeRegistered.store(true);
  return true;
}

jobjectArray JNICALL RunTimeClassPass::run(JNIEnv* env, jclass, jbyteArray bytes, jint kind, jobject input,
                                           jobjectArray methods, jlongArray values, jbooleanArray marks,
                                           jobjectArray texts, jintArray counts, jboolean flag,
                                           jint patchId) {
  return Zor::guardedEntry("CI_r", static_cast<jobjectArray>(nullptr), [&]() -> jobjectArray {
    Zor::Context ctx(env);
    Request request;
    request.kind = kind;
    request.input = input;
    request.ctx = &ctx;
    request.flag = flag == JNI_TRUE;
    request.patchId = patchId;
    // Must outlive the rewrite, whose class model reads over this buffer instead of a copy.
    std::vector<unsigned char> original;
    if (!readBytes(env, bytes, original) ||
        !readTargets(env, methods, values, marks, texts, counts, request.targets))
      return nullptr;
    std::vector<unsigned char> rewritten;
    std::vector<MethodSegments> segments;
    switch (rewrite(original.data(), original.size(), request, rewritten, segments)) {
      case Outcome::Changed:
        return makeResult(env, rewritten, segments);
      case Outcome::Failed:
        // Java receives null both for a failure and for an unchanged class; this log entry tells
        // them apart.
        ApplicationServices::logger().error("RT-SUP: failed rewriting a class for instrumentation kind " +
                                            std::to_string(kind));
        return nullptr;
      case Outcome::Unchanged:
        break;
    }
    return nullptr;
  });
}
