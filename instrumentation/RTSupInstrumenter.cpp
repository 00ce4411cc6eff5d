/*
 * Switches on counting for a single method, or passes a whole class through the Java-side
 * instrumentor and collects the code ranges it inserted. The first path generates a class, finds
 * it by name and sets one static boolean in it. The second calls Java with the class bytes, takes
 * the new bytes and then gathers segments from two sources: the returned result, and those handed
 * to offerSegments() on the same thread during the call. A thread-local stack of passes links that
 * call to the waiting one, and segments reach the scope only after new bytes were taken.
 */
#include "instrumentation/RTSupInstrumenter.h"

#include <string>
#include <utility>
#include <vector>

#include "config/GlobalSettings.h"
#include "config/java/JavaInternalUtil.h"
#include "config/roz/Roz.h"
#include "instrumentation/DynamicInstClassGenerator.h"
#include "instrumentation/InstGenerator.h"
#include "instrumentation/InstrumentationSegments.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/RunTimeClassPass.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "jvm/Array.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Context.h"
#include "jvm/ContextState.h"
#include "jvm/Field.h"
#include "jvm/Jni.h"
#include "jvm/Method.h"
#include "jvm/Thread.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/messages/Agent.pb.h"

namespace C = Zor::Classes;

namespace {

// Positions in the bindings of the Java side's instrumentor and its results.
constexpr size_t kInstrument = 0;
constexpr size_t kResultBytes = 0;
constexpr size_t kResultMethod = 1;
constexpr size_t kResultCount = 2;
constexpr size_t kSegmentsName = 0;
constexpr size_t kSegmentsDesc = 1;
constexpr size_t kSegmentsBounds = 2;
constexpr size_t kSegmentsCount = 3;

MirvaneLogger& log() {
  return ApplicationServices::logger();
}

// The Java-side pass under way on this thread, with the segments offered to
// it by the natives it called; the previous one (a pass nested in a class
// load on this thread) comes back when it ends.
struct PassOnThread {
  // The passes of a thread form a stack linked through outer, so they must end in the reverse
  // order of their start. Keeping each one as a local variable ensures that.
  explicit PassOnThread(std::string name) : className(std::move(name)), outer(current) { current = this; }
  ~PassOnThread() { current = outer; }
  PassOnThread(const PassOnThread&) = delete;
  PassOnThread& operator=(const PassOnThread&) = delete;

  std::string className;
  std::vector<Agent::PMethodInstrumentations> offered;
  PassOnThread* outer;
  static thread_local PassOnThread* current;
};

thread_local PassOnThread* PassOnThread::current = nullptr;

// Building a std::string from a null pointer is undefined, so a missing name becomes an empty
// string.
std::string text(const char* value) {
  return value != nullptr ? value : "";
}

std::string methodText(Zor::Method& method) {
  Zor::Class& cls = method.declaringClass();
  return text(cls != Zor::Null ? cls.name() : nullptr) + "." + text(method.name()) + text(method.desc());
}

jmethodID idOf(const std::vector<Zor::Method*>& methods, size_t index) {
  return index < methods.size() && methods[index] != nullptr ? methods[index]->id() : nullptr;
}

// One changed method's segments from its MS object; false when the object
// could not be read (its exception is cleared).
bool readSegments(JNIEnv* env, jobject segments, Agent::PMethodInstrumentations& out) {
  // Each Java call is made only if the one before left no exception pending, since JNI does not
  // allow further method calls until it is cleared. The local references are released at the end
  // on success and failure alike.
  const std::vector<Zor::Method*>& ms = C::MethodSegments::methods;
  jobject name = Zor::Jni::callObject(env, segments, idOf(ms, kSegmentsName));
  jobject desc =
      Zor::Jni::pending(env) ? nullptr : Zor::Jni::callObject(env, segments, idOf(ms, kSegmentsDesc));
  jintArray bounds =
      Zor::Jni::pending(env)
          ? nullptr
          : static_cast<jintArray>(Zor::Jni::callObject(env, segments, idOf(ms, kSegmentsBounds)));
  const jint count = Zor::Jni::pending(env) ? 0 : Zor::Jni::callInt(env, segments, idOf(ms, kSegmentsCount));
  bool ok = !Zor::Jni::pending(env);
  if (ok) {
    out.set_name(Zor::Jni::text(env, static_cast<jstring>(name)));
    out.set_desc(Zor::Jni::text(env, static_cast<jstring>(desc)));
    const jsize length = bounds != nullptr ? Zor::Jni::length(env, bounds) : 0;
    // d() pairs of c(); a short array gives the pairs it has.
    const jint pairs = count < length / 2 ? count : length / 2;
    // With a count of 3 and an array of 5 ints, pairs is 2: four ints are read and the fifth is
    // ignored. A null array or a count of zero or less adds no segments, which is not a failure in
    // itself.
    if (pairs > 0) {
      std::vector<jint> values(static_cast<size_t>(2 * pairs));
      Zor::Jni::readRegion(env, bounds, 0, 2 * pairs, values.data());
      // If the copy fails no segment is added, but out already holds the name and descriptor, so a
      // caller must drop it when the answer is false.
      ok = !Zor::Jni::pending(env);
      for (jint j = 0; ok && j < pairs; ++j) {
        Agent::PInstrumentationSegment* segment = out.add_segments();
        segment->set_start(values[static_cast<size_t>(2 * j)]);
        segment->set_end(values[static_cast<size_t>(2 * j + 1)]);
      }
    }
  }
  if (!ok) Zor::Jni::clear(env);
  if (name != nullptr) Zor::Jni::deleteLocal(env, name);
  if (desc != nullptr) Zor::Jni::deleteLocal(env, desc);
  if (bounds != nullptr) Zor::Jni::deleteLocal(env, bounds);
  return ok;
}

// Comparing with the highest index in use means at least three result methods and four segment
// methods are bound, so the fixed positions above stay in range for idOf().
bool javaSideBound() {
  return C::ClassInstrumentor::_initialized && !C::ClassInstrumentor::methods.empty() &&
         C::InstrumentationResult::_initialized && C::InstrumentationResult::methods.size() > kResultCount &&
         C::MethodSegments::_initialized && C::MethodSegments::methods.size() > kSegmentsCount;
}

}  // namespace

const char* const RTSupInstrumenter::ENABLEMENT_CLASS_PREFIX = "com/dunmere/lorvik/agent/a/zor/f/LmInst$";
const char* const RTSupInstrumenter::ENABLEMENT_FIELD_PREFIX = "$sR";
const char* const RTSupInstrumenter::ENABLEMENT_FIELD_TYPE = "Z";

ScopedInstrumentationLock::ScopedInstrumentationLock(MethodCache& cache) : cache_(cache) {
  cache_.lockInstrumentation();
}

ScopedInstrumentationLock::~ScopedInstrumentationLock() {
  cache_.unlockInstrumentation();
}

void RTSupInstrumenter::instrumentClass(Zor::Method& method, MethodCache& cache, int requestInvocationId) {
  if (!GlobalSettings::find<bool>(Roz::ENABLED)) return;
  // Held until return, so the early exits below release it too.
  ScopedInstrumentationLock lock(cache);
  // The method's frame index is its frame id - 1; the prologue's dispatch
  // call, its frame slot and its counter class are those of the frame id.
  const int frameIndex = method.frameIndex();
  if (frameIndex < 0) {
    log().error("RT-Inst: LM: Invalid Frame index for: " + methodText(method));
    return;
  }
  const int frameId = frameIndex + 1;
  Zor::Context* ctx = method.context();
  if (ctx == nullptr) return;
  Zor::Thread current(ctx);
  if (Zor::ContextState::clearError(ctx) || current == Zor::Null) return;
  C::ScopedRTSupExPrevention prevention(current);
  // The class has to be generated before it can be looked up by name below. The flag is set last,
  // so a failure at any earlier step leaves it untouched.
  if (!DynamicInstClassGenerator::generate(frameId, requestInvocationId)) {
    log().error("RT-Inst: LM: Failed generating dynamic instrumentation class for method: " +
                text(method.name()) + ", index: " + std::to_string(frameId) +
                ", Request Invocation id: " + std::to_string(requestInvocationId));
    return;
  }
  // The quotient picks the class and the remainder the field in it. If SLOTS_PER_CLASS were 100,
  // frame index 249 would be frame id 250, giving class suffix 2 and field $sR50.
  const std::string className =
      ENABLEMENT_CLASS_PREFIX + std::to_string(frameId / Zor::InstGenerator::SLOTS_PER_CLASS);
  const int slot = frameId % Zor::InstGenerator::SLOTS_PER_CLASS;
  Zor::Class& declaring = method.declaringClass();
  // The lookup goes through the loader of the method's own class, because a class name is resolved
  // relative to a loader.
  Zor::Class enablement(JavaInternalUtil::findClass(declaring.loader(), className));
  if (enablement == Zor::Null) {
    log().error("RT-Inst: LM: Failed finding dynamic instrumentation enablement class: " + className);
    Zor::ContextState::clearError(ctx);
    return;
  }
  Zor::StaticBooleanField flag(enablement, ENABLEMENT_FIELD_PREFIX + std::to_string(slot),
                               ENABLEMENT_FIELD_TYPE);
  if (flag == Zor::Null) {
    log().error("RT-Inst: LM: Failed enabling: " + className + ", fieldId: " + std::to_string(slot));
    Zor::ContextState::clearError(ctx);
    return;
  }
  log().information("RT-Inst: instrumentation : assigned request invocation id: " +
                    std::to_string(requestInvocationId) + ": for: " + methodText(method));
  flag.set(ctx, true);
  Zor::ContextState::clearError(ctx);
}

void RTSupInstrumenter::instrumentClass(Zor::Context* ctx, int visitorId, const Zor::Object& input,
                                        Zor::ClassBytes& bytes, bool flag, ScopedInstrumentation& scope) {
  Zor::Array<Zor::Byte>& array = bytes.bytes();
  if (array == Zor::Null || ctx == nullptr || ctx->jni() == nullptr) {
    log().error("RT-Inst: failed instrumentation (new byte array): visitor: " + std::to_string(visitorId));
    return;
  }
  if (!javaSideBound()) {
    log().error("RT-Inst: failed instrumentation (no class instrumentor): visitor: " +
                std::to_string(visitorId));
    return;
  }
  const int patchId = scope.patchId();
  // Must be in place before the Java call, as offerSegments() finds the pass through the thread's
  // current pointer. Without a cache the name is empty, and such a pass accepts no offers.
  PassOnThread pass(scope.cache() != nullptr ? scope.cache()->name : std::string());
  Zor::Thread current(ctx);
  if (Zor::ContextState::clearError(ctx) || current == Zor::Null) return;
  C::ScopedRTSupExPrevention prevention(current);
  // The Java side's rewrite is the agent's own, behind a native registered
  // here rather than exported by the loader.
  RunTimeClassPass::registerNative(ctx);
  JNIEnv* env = ctx->jni();
  // javaSideBound() has checked that the list is not empty, so position 0 exists.
  auto* instrument = static_cast<Zor::_::BoundMethod*>(C::ClassInstrumentor::methods[kInstrument]);
  jobject result = Zor::Jni::callStaticObject(
      env, instrument->classRef(), instrument->id(), array.reference(), static_cast<jint>(visitorId),
      input.reference(), static_cast<jboolean>(flag ? JNI_TRUE : JNI_FALSE), static_cast<jint>(patchId),
      static_cast<jboolean>(JNI_FALSE));
  // On an exception or a null result the bytes and the scope stay as they were, and any offered
  // segments vanish with the pass.
  if (Zor::Jni::pending(env) || result == nullptr) {
    Zor::Jni::clear(env);
    if (result != nullptr) Zor::Jni::deleteLocal(env, result);
    return;
  }
  const std::vector<Zor::Method*>& ir = C::InstrumentationResult::methods;
  jobject newBytes = Zor::Jni::callObject(env, result, idOf(ir, kResultBytes));
  // The count is read before the bytes are replaced, so an exception from either call rejects the
  // whole result.
  const jint changed = Zor::Jni::pending(env) ? 0 : Zor::Jni::callInt(env, result, idOf(ir, kResultCount));
  if (Zor::Jni::pending(env) || newBytes == nullptr) {
    // No new class: the bytes stay, and so no segment applies.
    Zor::Jni::clear(env);
    if (newBytes != nullptr) Zor::Jni::deleteLocal(env, newBytes);
    Zor::Jni::deleteLocal(env, result);
    return;
  }
  // From here on the rewrite is accepted. The reference is handed to the wrapper and, unlike the
  // others, is not deleted in this function.
  bytes = Zor::Returnable<Zor::Array<Zor::Byte>>(ctx, newBytes);
  InstrumentationSegments* segments = scope.segments();
  for (jint i = 0; i < changed; ++i) {
    jobject method = Zor::Jni::callObject(env, result, idOf(ir, kResultMethod), i);
    // One entry that cannot be fetched is skipped, and the remaining ones are still read.
    if (Zor::Jni::pending(env) || method == nullptr) {
      Zor::Jni::clear(env);
      continue;
    }
    Agent::PMethodInstrumentations instrumentations;
    if (readSegments(env, method, instrumentations) && segments != nullptr) segments->add(instrumentations);
    // Released in each round so that local references do not pile up with the number of changed
    // methods.
    Zor::Jni::deleteLocal(env, method);
  }
  Zor::Jni::deleteLocal(env, result);
  if (segments != nullptr) {
    for (const Agent::PMethodInstrumentations& offered : pass.offered) segments->add(offered);
  }
}

bool RTSupInstrumenter::offerSegments(const std::string& className,
                                      const Agent::PMethodInstrumentations& method) {
  // Only the innermost pass is compared. An outer pass of the same class is not searched for while
  // a nested one is running.
  PassOnThread* pass = PassOnThread::current;
  if (pass == nullptr || pass->className.empty() || pass->className != className) return false;
  // The message is copied into the pass, so the caller may change or destroy its own afterwards.
  pass->offered.push_back(method);
  return true;
}
