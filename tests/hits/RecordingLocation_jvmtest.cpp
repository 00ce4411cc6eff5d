// The recording-location calculator joined to the method cache in a JVM,
// with the capture engine off: frames of a loaded method (HashMap.putVal)
// at chosen instruction positions, instrumentation segments handed to the
// method's cache, and the calculator installed as the cache's
// OriginalIndexCalculator, as the agent's start-up does.

#include "JvmTest.h"

#include "config/AgentSettings.h"
#include "core/AgentApp.h"
#include "hits/RecordingLocationCalculator.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/FinallySegmenter.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/OriginalIndexCalculator.h"
#include "instrumentation/blitu/BLITUInstructionCounter.h"
#include "instrumentation/blitu/BLITUInstructionWalker.h"
#include "jvm/Context.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/VMInstance.h"
#include "platform/LogCapture.h"
#include "protocol/messages/App.pb.h"
#include "protocol/messages/Key.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Calc = RecordingLocationCalculator;

std::vector<std::string> messages(TestApplicationServices& app) {
  std::vector<std::string> out;
  for (const std::string& line : app.capture().texts()) {
    const size_t end = line.find("] ");
    out.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return out;
}

class RecordingLocationLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(new Zor::Context(jvmtest::env()));
    Zor::VM::Instance* vm = Zor::VM::Instance::inst();
    ASSERT_TRUE(vm->enableTools());
    ASSERT_TRUE(vm->initialize(ctx_.get()));
    ClassCache::initialize(nullptr);
    MethodCache::initialize();
    Calc::setSwitchesForTests(&switches_);
    OriginalIndexCalculator::install(&calc_);
    JNIEnv* jni = jvmtest::env();
    jclass map = jni->FindClass("java/util/HashMap");
    ASSERT_NE(map, nullptr);
    putVal_ = jni->GetMethodID(map, "putVal", "(ILjava/lang/Object;Ljava/lang/Object;ZZ)Ljava/lang/Object;");
    ASSERT_NE(putVal_, nullptr);
    jclass object = jni->FindClass("java/lang/Object");
    hashCode_ = jni->GetMethodID(object, "hashCode", "()I");
    ASSERT_NE(hashCode_, nullptr);
  }
  void TearDown() override {
    OriginalIndexCalculator::install(nullptr);
    Calc::setSwitchesForTests(nullptr);
  }

  // The bytecode location of the instruction at index in the running code.
  long long locationOf(int index) {
    Zor::Method method(ctx_.get(), putVal_);
    BLITUInstructionCounter counter(index, -1);
    EXPECT_TRUE(BLITUInstructionWalker::walk(&counter, method, BLITUInstructionWalker::SKIP_NONE, false));
    return counter.getBytecodeLocation();
  }
  std::unique_ptr<Zor::StackFrame> frameAt(jmethodID id, long long location) {
    return std::unique_ptr<Zor::StackFrame>(
        new Zor::StackFrame(ctx_.get(), nullptr, 0, Zor::ExFrameInfo(id, location)));
  }

  std::unique_ptr<Zor::Context> ctx_;
  Calc::Switches switches_;
  Calc calc_;
  jmethodID putVal_ = nullptr;
  jmethodID hashCode_ = nullptr;
};

TEST_F(RecordingLocationLive, SegmentsOfTheMethodCacheAreSubtractedAndFramesOutsideTheFiltersSkipped) {
  Zor::Method putVal(ctx_.get(), putVal_);
  MethodCache::Handle cache(putVal.storage());
  ASSERT_NE(cache, Zor::Null);
  const uint16_t segments[] = {2, 10, 14, 20, 25};
  cache->setInstrumentationSegments(segments);
  const std::string where =
      cache->owner()->name + ".putVal(ILjava/lang/Object;Ljava/lang/Object;ZZ)Ljava/lang/Object;";
  EXPECT_EQ(cache->owner()->name, "java/util/HashMap");

  const long long at22 = locationOf(22);
  const long long at30 = locationOf(30);
  ASSERT_GT(at22, 0);
  EXPECT_EQ(Calc::fromBCLocation(putVal, static_cast<int>(at22)), 22);
  {
    TestApplicationServices app;
    // Inside the second segment: inserted code, named once and memorised.
    EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, at22), true), Calc::INSERTED);
    EXPECT_EQ(messages(app),
              std::vector<std::string>{"RLC: The requested II is inside Mirvane code! " + where + ":22"});
    EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, at22), true), Calc::INSERTED);
    EXPECT_EQ(messages(app).size(), 1u) << "the second answer comes from the cache's memo";
    // Mapped to the segment's start: 22 - 4 - 2.
    EXPECT_EQ(calc_.toOriginalInstructionIndex(*frameAt(putVal_, at22), *cache.get(), true, true), 16);
    // After both segments: 30 - 4 - 5; before them the index stays.
    EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, at30), true), 21);
    EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, locationOf(5)), true), 5);
    // A location inside an instruction (the first one longer than a byte)
    // names no index.
    int wide = 0;
    while (wide < 40 && locationOf(wide + 1) - locationOf(wide) < 2) ++wide;
    ASSERT_LT(wide, 40);
    const long long inside = locationOf(wide) + 1;
    EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, inside), true), Calc::NO_INDEX);
    const std::vector<std::string> lines = messages(app);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "RLC: Unable to get II: Failed to convert location of " + where + " (Obsolete: N, " +
                            std::to_string(inside) + ")");
  }

  // The request key is filled for an index, left alone inside inserted
  // code unless asked to fill always.
  Key::PRequestKeyV5 key;
  key.set_class_name("untouched");
  EXPECT_FALSE(calc_.getRequestLocation(*frameAt(putVal_, at22), key, false, false));
  EXPECT_EQ(key.class_name(), "untouched");
  EXPECT_FALSE(key.has_instruction_index());
  EXPECT_TRUE(calc_.getRequestLocation(*frameAt(putVal_, at22), key, true, false));
  EXPECT_EQ(key.instruction_index(), -2);
  EXPECT_EQ(key.class_name(), "java/util/HashMap");
  EXPECT_EQ(key.method_name(), "putVal");
  EXPECT_EQ(key.method_desc(), "(ILjava/lang/Object;Ljava/lang/Object;ZZ)Ljava/lang/Object;");
  EXPECT_TRUE(calc_.getRequestLocation(*frameAt(putVal_, at30), key, false, false));
  EXPECT_EQ(key.instruction_index(), 21);

  // Frames outside the filters get 0 without a computation when the
  // third-party calculation is off; a native frame never has an index.
  switches_.disable3rdParty = true;
  const long long at40 = locationOf(40);
  EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, at40), false), 0);
  EXPECT_EQ(cache->locations().find(static_cast<uint16_t>(at40)), GrowableLocationsMap::EMPTY);
  EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(putVal_, at40), true), 40 - 9);
  EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(hashCode_, 0), true), Calc::NO_INDEX);
  EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(hashCode_, 0), false), Calc::NO_INDEX);
  switches_.disable3rdParty = false;
  EXPECT_EQ(calc_.getOriginalInstructionIndex(*frameAt(hashCode_, 0), true), Calc::NO_INDEX);
  EXPECT_FALSE(ctx_->hasException());
}

// A catch-anything handler of a javac class (the synchronized block of
// ConcurrentHashMap.putVal) is a finally segment while finally handling is
// on; the code before it is not.
TEST_F(RecordingLocationLive, AFramesPositionInACatchAnythingHandlerIsInFinally) {
  JNIEnv* jni = jvmtest::env();
  jclass chm = jni->FindClass("java/util/concurrent/ConcurrentHashMap");
  ASSERT_NE(chm, nullptr);
  jmethodID id = jni->GetMethodID(chm, "putVal", "(Ljava/lang/Object;Ljava/lang/Object;Z)Ljava/lang/Object;");
  ASSERT_NE(id, nullptr);
  int handler = -1;
  {
    Zor::Method method(ctx_.get(), id);
    for (Zor::ExceptionHandler& h : method.exHandlers()) {
      if (h.catchException() == 0) handler = h.handlerStart();
    }
  }
  ASSERT_GT(handler, 0);

  AgentSettings defaults{nullptr, 0};
  AgentSettings local{&defaults, 1};
  std::unique_ptr<AgentApp> app(new AgentApp());
  app->setSettingsForTests(&local);
  AgentApp::app.store(app.get());
  ASSERT_TRUE(local.keepHandlingFinallyEnabled()) << "on by default";
  EXPECT_TRUE(FinallySegmenter::isInFinally(*frameAt(id, handler)));
  EXPECT_FALSE(FinallySegmenter::isInFinally(*frameAt(id, 0)));
  EXPECT_FALSE(FinallySegmenter::isInFinally(*frameAt(hashCode_, 0))) << "a native method has no handlers";
  App::PAgentSettings off;
  off.set_handling_finally_enabled(false);
  local.fillFromProto(off);
  ASSERT_FALSE(local.keepHandlingFinallyEnabled());
  EXPECT_FALSE(FinallySegmenter::isInFinally(*frameAt(id, handler))) << "finally handling off";
  AgentApp::app.store(nullptr);
  EXPECT_FALSE(ctx_->hasException());
}

}  // namespace
