// Run-time instrumentation through the agent's Java side in a JVM, with the
// capture engine off: the test class is retransformed, its bytes go through
// RTSupInstrumenter to CI.p and the agent's own rewrite, and come back with
// the inserted ranges, which reach the method caches of the new code, so
// that a frame's position still gives the class file's instruction index.
// The built-in kinds' code runs: counted methods add to their counter,
// context methods set the thread's context.
#include <gtest/gtest.h>

#include <jni.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JvmTest.h"
#include "hits/RecordingLocationCalculator.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/InstrumentationSegments.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/OriginalIndexCalculator.h"
#include "instrumentation/RTSupInstrumenter.h"
#include "instrumentation/RunTimeClassPass.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "instrumentation/blitu/BLITUInstructionCounter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Context.h"
#include "jvm/Events.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/VMClassesInitializer.h"
#include "platform/LogCapture.h"
#include "support/RunTimeTestPasses.h"

namespace runtime_hits_test {

constexpr const char* kTarget = "ostrel/test/RunTimeTarget";
constexpr int kNopKind = 92;
constexpr int kBumpKind = 93;
constexpr int kOfferKind = 94;

// One pass of the Java side over the target class at its next
// retransformation: kind and input as a feature would hand them.
struct Pass {
  int kind = 0;
  std::function<Zor::Object(Zor::Context*)> input;
  bool flag = false;
};

// In the test agent's place for the target's retransformations: runs the
// pass inside the class's instrumentation scope and commits the bytes.
class JavaSideHook : public Zor::InstrumentClassEvents {
 public:
  explicit JavaSideHook(Pass pass) : pass_(std::move(pass)) {}
  void onInstrumentClass(Zor::Loader&, Zor::Class& cls, Zor::ClassBytes& bytes) override {
    if (cls.internalName() != kTarget) return;
    Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
    {
      ScopedInstrumentation scope(cls, cache, ScopedInstrumentation::OTHER_RETRANSFORMATION);
      Zor::Object input = pass_.input(cls.context());
      RTSupInstrumenter::instrumentClass(cls.context(), pass_.kind, input, bytes, pass_.flag, scope);
      pendingEmpty = scope.segments() == nullptr || scope.segments()->empty();
      if (scope.segments() != nullptr) {
        const Agent::PMethodInstrumentations* found = scope.segments()->find("sum(I)I");
        if (found != nullptr) sumSegments = *found;
        const Agent::PMethodInstrumentations* counted = scope.segments()->find("counted(I)I");
        if (counted != nullptr) countedSegments = *counted;
      }
    }
    ++calls;
    bytes.instrument();
  }
  int calls = 0;
  bool pendingEmpty = true;
  Agent::PMethodInstrumentations sumSegments;
  Agent::PMethodInstrumentations countedSegments;

 private:
  Pass pass_;
};

// Segments [2, 5) of counted(I)I, as a native rewrite of the pass's class
// reports them.
Agent::PMethodInstrumentations countedRange() {
  Agent::PMethodInstrumentations method;
  method.set_name("counted");
  method.set_desc("(I)I");
  Agent::PInstrumentationSegment* segment = method.add_segments();
  segment->set_start(2);
  segment->set_end(5);
  return method;
}

// What the passes below were answered when they offered segments.
struct Offers {
  static inline std::vector<std::string> answers;
  static void offer(const std::string& className) {
    answers.push_back(className +
                      (RTSupInstrumenter::offerSegments(className, countedRange()) ? " kept" : " refused"));
  }
};

// Offers the segments of a native rewrite of the class (one for another
// class too) while the Java side's pass runs, and inserts its nops.
RUD::CodeVisitor* offeringNops(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method& method,
                               const RunTimeClassPass::Request& request, const std::string& className,
                               const std::string& methodKey) {
  if (methodKey == "sum(I)I") {
    Offers::offer(className);
    Offers::offer("ostrel/test/Other");
  }
  return runtime_test_passes::insertNops(next, segments, method, request, className, methodKey);
}

// Offers them and changes nothing: the class keeps its bytes.
RUD::CodeVisitor* offeringNothing(RUD::CodeVisitor&, SegmentRecorder&, RUD::Method&,
                                  const RunTimeClassPass::Request&, const std::string& className,
                                  const std::string& methodKey) {
  if (methodKey == "sum(I)I") Offers::offer(className);
  return nullptr;
}

class RunTimeInstrumentationLive : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = jvmtest::env();
    ASSERT_EQ(env_->PushLocalFrame(256), JNI_OK);
    ctx_.reset(new Zor::Context(env_));
    Zor::VM::Instance* vm = Zor::VM::Instance::inst();
    ASSERT_TRUE(vm->enableTools());
    ASSERT_TRUE(vm->initialize(ctx_.get()));
    ASSERT_TRUE(Zor::VMClassesInitializer::init(ctx_.get()));
    ClassCache::initialize(nullptr);
    MethodCache::initialize();
    RecordingLocationCalculator::setSwitchesForTests(&switches_);
    OriginalIndexCalculator::install(&calculator_);
    target_ = env_->FindClass(kTarget);
    ASSERT_NE(target_, nullptr);
  }
  void TearDown() override {
    OriginalIndexCalculator::install(nullptr);
    RecordingLocationCalculator::setSwitchesForTests(nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());
    env_->ExceptionClear();
    env_->PopLocalFrame(nullptr);
  }

  // Retransforms the target with the pass; the hook that ran.
  std::unique_ptr<JavaSideHook> retransform(Pass pass) {
    Zor::InstrumentClassEvents* before = Zor::InstrumentClassInitializer::instance()->listener();
    std::unique_ptr<JavaSideHook> hook(new JavaSideHook(std::move(pass)));
    EXPECT_EQ(jvmtest::agentRetransform(target_), JVMTI_ERROR_NONE);
    Zor::InstrumentClassInitializer::instance()->registerListener(before);
    EXPECT_EQ(hook->calls, 1);
    return hook;
  }

  // The input of request-invocation counting naming methods and counters.
  static std::function<Zor::Object(Zor::Context*)> counting(
      std::vector<std::pair<std::string, int>> methods) {
    return [methods](Zor::Context* ctx) {
      Zor::Classes::ReqInvInput input(ctx);
      auto* add = static_cast<Zor::MemberVoidMethod*>(
          Zor::Classes::ReqInvInput::methods[Zor::Classes::ReqInvInput::kAddRequestInvocation]);
      for (const auto& m : methods) {
        Zor::String name(ctx, m.first);
        (*add)(Zor::Objectable(ctx, input.reference()), nullptr,
               static_cast<jstring>(static_cast<void*>(name)), static_cast<jint>(m.second));
        EXPECT_FALSE(ctx->jni()->ExceptionCheck());
      }
      return Zor::Object(input);
    };
  }

  int callStatic(const char* name, int argument) {
    jmethodID method = env_->GetStaticMethodID(target_, name, "(I)I");
    const int result = env_->CallStaticIntMethod(target_, method, argument);
    EXPECT_FALSE(env_->ExceptionCheck()) << name;
    return result;
  }

  int counter(int id) {
    jclass stats = env_->FindClass("com/dunmere/lorvik/agent/stats/ReqInvStats");
    return env_->GetStaticIntField(stats,
                                   env_->GetStaticFieldID(stats, ("rSC" + std::to_string(id)).c_str(), "I"));
  }

  jlong threadField(const char* name) {
    jclass threadClass = env_->FindClass("java/lang/Thread");
    jobject current = env_->CallStaticObjectMethod(
        threadClass, env_->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    EXPECT_FALSE(env_->ExceptionCheck());
    return env_->GetLongField(current, env_->GetFieldID(threadClass, name, "J"));
  }

  // The location of the instruction at index in the running code of sum.
  long long locationOf(int index) {
    Zor::Method method(ctx_.get(), env_->GetStaticMethodID(target_, "sum", "(I)I"));
    BLITUInstructionCounter counter(index, -1);
    EXPECT_TRUE(BLITUInstructionWalker::walk(&counter, method, BLITUInstructionWalker::SKIP_NONE, false));
    return counter.getBytecodeLocation();
  }

  // The opcode at a location of the running code of sum.
  int opcodeAt(long long location) {
    jmethodID id = env_->GetStaticMethodID(target_, "sum", "(I)I");
    jint count = 0;
    unsigned char* code = nullptr;
    if (ctx_->jvmti()->GetBytecodes(id, &count, &code) != JVMTI_ERROR_NONE) return -1;
    const int opcode = location >= 0 && location < count ? code[location] : -1;
    ctx_->jvmti()->Deallocate(code);
    return opcode;
  }

  JNIEnv* env_ = nullptr;
  std::unique_ptr<Zor::Context> ctx_;
  RecordingLocationCalculator::Switches switches_;
  RecordingLocationCalculator calculator_;
  jclass target_ = nullptr;
};

TEST_F(RunTimeInstrumentationLive, InsertedRangesReachTheMethodCacheAndAFrameKeepsItsClassFileIndex) {
  runtime_test_passes::InstalledPass installed(kNopKind, &runtime_test_passes::insertNops);
  // The class file's instruction 30, before any rewrite.
  const int original = opcodeAt(locationOf(30));
  ASSERT_GE(original, 0);
  ASSERT_EQ(callStatic("sum", 4), 618);

  std::unique_ptr<JavaSideHook> hook = retransform({kNopKind, counting({{"sum(I)I", 0}})});
  ASSERT_EQ(hook->sumSegments.segments_size(), 2);
  EXPECT_EQ(hook->sumSegments.segments(0).start(), 10);
  EXPECT_EQ(hook->sumSegments.segments(0).end(), 20);
  EXPECT_EQ(hook->sumSegments.segments(1).start(), 35);
  EXPECT_EQ(hook->sumSegments.segments(1).end(), 40);
  EXPECT_EQ(callStatic("sum", 4), 618) << "nops change nothing";

  // The new code's method cache takes the segments from the class.
  Zor::Method sum(ctx_.get(), env_->GetStaticMethodID(target_, "sum", "(I)I"));
  MethodCache::Handle cache(sum.storage());
  ASSERT_NE(cache, Zor::Null);
  cache->applyInstrumentations(sum);
  {
    MethodCache::Segments::Scoped published = cache->instrumentationSegments();
    ASSERT_TRUE(published.valid());
    EXPECT_EQ(*published.operator->(), (std::vector<uint16_t>{2, 10, 20, 35, 40}));
  }
  // Instruction 45 of the running code is the class file's 30.
  const long long at45 = locationOf(45);
  EXPECT_EQ(opcodeAt(at45), original);
  Zor::StackFrame frame(ctx_.get(), nullptr, 0,
                        Zor::ExFrameInfo(env_->GetStaticMethodID(target_, "sum", "(I)I"), at45));
  EXPECT_EQ(calculator_.getOriginalInstructionIndex(frame, true), 30);
  Zor::StackFrame inserted(ctx_.get(), nullptr, 0,
                           Zor::ExFrameInfo(env_->GetStaticMethodID(target_, "sum", "(I)I"), locationOf(12)));
  EXPECT_EQ(calculator_.getOriginalInstructionIndex(inserted, true), RecordingLocationCalculator::INSERTED);
}

// XH.i's road: the log-event hooks' native answers the class bytes only, and
// offers the hooks' segments to the pass that waits for the Java side.
TEST_F(RunTimeInstrumentationLive, SegmentsOfferedByANativeJoinThePassOnlyWithTheBytesItTakes) {
  EXPECT_FALSE(RTSupInstrumenter::offerSegments(kTarget, countedRange())) << "no pass runs on this thread";
  {
    Offers::answers.clear();
    runtime_test_passes::InstalledPass installed(kOfferKind, &offeringNops);
    std::unique_ptr<JavaSideHook> hook = retransform({kOfferKind, counting({{"sum(I)I", 0}})});
    EXPECT_EQ(Offers::answers,
              (std::vector<std::string>{std::string(kTarget) + " kept", "ostrel/test/Other refused"}));
    EXPECT_EQ(hook->sumSegments.segments_size(), 2) << "the Java side's own segments still arrive";
    ASSERT_EQ(hook->countedSegments.segments_size(), 1);
    EXPECT_EQ(hook->countedSegments.segments(0).start(), 2);
    EXPECT_EQ(hook->countedSegments.segments(0).end(), 5);
    EXPECT_EQ(callStatic("sum", 4), 618);
  }
  {
    Offers::answers.clear();
    runtime_test_passes::InstalledPass installed(kOfferKind, &offeringNothing);
    std::unique_ptr<JavaSideHook> hook = retransform({kOfferKind, counting({{"sum(I)I", 0}})});
    EXPECT_EQ(Offers::answers, (std::vector<std::string>{std::string(kTarget) + " kept"}));
    EXPECT_TRUE(hook->pendingEmpty) << "no new bytes, so no segment applies";
  }
  EXPECT_FALSE(RTSupInstrumenter::offerSegments(kTarget, countedRange())) << "the pass is over";
}

TEST_F(RunTimeInstrumentationLive, AChangeWithoutInsertedCodeReplacesTheBytesAndAddsNoSegment) {
  runtime_test_passes::InstalledPass installed(kBumpKind, &runtime_test_passes::bumpConstants);
  std::unique_ptr<JavaSideHook> hook = retransform({kBumpKind, counting({{"counted(I)I", 0}})});
  EXPECT_TRUE(hook->pendingEmpty);
  EXPECT_EQ(callStatic("counted", 1), 102);
  EXPECT_EQ(callStatic("entry", 2), 6) << "a method not listed";
}

TEST_F(RunTimeInstrumentationLive, CountedMethodsAddToTheirCounters) {
  // A constructor counts before it calls its superclass's: the verifier
  // (-Xverify:all) takes the increment ahead of the uninitialised object.
  std::unique_ptr<JavaSideHook> hook =
      retransform({RunTimeClassPass::REQ_INV_KIND,
                   counting({{"counted(I)I", 48}, {"entry(I)I", 49}, {"<init>(I)V", 50}})});
  EXPECT_FALSE(hook->pendingEmpty);
  const int counted = counter(48);
  const int entry = counter(49);
  const int constructed = counter(50);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(callStatic("counted", i), i + 1);
  callStatic("entry", 1);
  jobject made = env_->NewObject(target_, env_->GetMethodID(target_, "<init>", "(I)V"), 5);
  ASSERT_FALSE(env_->ExceptionCheck());
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(counter(48), counted + 7);
  EXPECT_EQ(counter(49), entry + 1);
  EXPECT_EQ(counter(50), constructed + 1);
}

TEST_F(RunTimeInstrumentationLive, AContextMethodSetsTheThreadsContextAndTransaction) {
  auto contexts = [](Zor::Context* ctx) {
    Zor::Classes::ContextMethodInput input(ctx);
    auto* add = static_cast<Zor::MemberVoidMethod*>(
        Zor::Classes::ContextMethodInput::methods[Zor::Classes::ContextMethodInput::kAddContextItem]);
    Zor::String strong(ctx, std::string("entry(I)I"));
    (*add)(Zor::Objectable(ctx, input.reference()), nullptr, static_cast<jobject>(static_cast<void*>(strong)),
           static_cast<jlong>(0x123456789LL), static_cast<jboolean>(JNI_TRUE));
    EXPECT_FALSE(ctx->jni()->ExceptionCheck());
    Zor::String weak(ctx, std::string("counted(I)I"));
    (*add)(Zor::Objectable(ctx, input.reference()), nullptr, static_cast<jobject>(static_cast<void*>(weak)),
           static_cast<jlong>(-77), static_cast<jboolean>(JNI_FALSE));
    EXPECT_FALSE(ctx->jni()->ExceptionCheck());
    return Zor::Object(input);
  };
  TestApplicationServices services;
  std::unique_ptr<JavaSideHook> hook = retransform({RunTimeClassPass::CONTEXT_KIND, contexts, true});
  // Context debugging names each context method it instruments.
  int named = 0;
  for (const std::string& line : services.capture().texts())
    named += line.find("RT-SUP: context method: ostrel/test/RunTimeTarget.") != std::string::npos ? 1 : 0;
  EXPECT_EQ(named, 2);

  // Per-transaction logs on: each strong entry begins a transaction.
  jclass dh = env_->FindClass("com/dunmere/lorvik/agent/a/h/DH");
  jmethodID configure = env_->GetStaticMethodID(dh, "i", "(ZZ)Z");
  env_->CallStaticBooleanMethod(dh, configure, JNI_TRUE, JNI_TRUE);
  ASSERT_FALSE(env_->ExceptionCheck());
  const jlong transaction = threadField("crti$");
  EXPECT_EQ(callStatic("entry", 2), 6);
  EXPECT_EQ(threadField("ctx$"), 0x123456789LL);
  EXPECT_EQ(threadField("crti$"), transaction < 0 ? 0 : transaction + 1);
  EXPECT_EQ(callStatic("counted", 2), 3);
  EXPECT_EQ(threadField("ctxw$"), -77);
  EXPECT_EQ(threadField("ctx$"), 0x123456789LL) << "a weak context leaves the strong one";
  EXPECT_EQ(threadField("crti$"), transaction < 0 ? 0 : transaction + 1) << "no transaction for a weak one";
  env_->CallStaticBooleanMethod(dh, configure, JNI_TRUE, JNI_FALSE);
  ASSERT_FALSE(env_->ExceptionCheck());
  callStatic("entry", 2);
  EXPECT_EQ(threadField("crti$"), transaction < 0 ? 0 : transaction + 1) << "per-transaction logs off";
}

}  // namespace runtime_hits_test
