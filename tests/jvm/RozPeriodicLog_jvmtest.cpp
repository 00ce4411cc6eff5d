// The capture engine's periodic line: running totals from the event
// handlers and from the threads' own counters, which are moved (read and
// zeroed) so that a thread folded in by its end and by a line counts once.

#include "JvmTest.h"

#include "AppLogLines.h"
#include "config/roz/RozPeriodicLogger.h"
#include "jvm/Thread.h"
#include "jvm/classes/JdkClasses.h"

#include <gtest/gtest.h>
#include <jvmti.h>

#include <string>
#include <thread>
#include <vector>

namespace C = Zor::Classes;

namespace {

// The thread-end handler's part: an ending thread is folded in.
void JNICALL threadEnded(jvmtiEnv*, JNIEnv* jni, jthread thread) {
  Zor::Context ctx(jni);
  Zor::Thread ending(&ctx, thread, false);
  RozPeriodicLogger::updateThread(ending);
}

class RozPeriodicLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Zor::Context ctx(jvmtest::env());
    ASSERT_TRUE(C::Thread::initialize(&ctx));
    ASSERT_EQ(jvmtest::vm()->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_1), JNI_OK);
    jvmtiEventCallbacks callbacks{};
    callbacks.ThreadEnd = &threadEnded;
    ASSERT_EQ(jvmti_->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    ASSERT_EQ(jvmti_->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr),
              JVMTI_ERROR_NONE);
  }
  static void TearDownTestSuite() {
    jvmti_->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_THREAD_END, nullptr);
    jvmti_->DisposeEnvironment();
  }

  std::string line() {
    Zor::Context ctx(jvmtest::env());
    app_.log.others.clear();
    RozPeriodicLogger::log(&ctx);
    EXPECT_EQ(app_.log.others.size(), 1u);
    EXPECT_FALSE(ctx.hasException());
    return app_.log.others.empty() ? std::string() : app_.log.others.back();
  }

  static std::string expected(long long cflh, long long trans, long long trans3rd, long long prep,
                              int classes, int inFilter) {
    return "ROZ-PL: (cflh: " + std::to_string(cflh) + "ms) (trans: " + std::to_string(trans) +
           "ms) (trans3rd: " + std::to_string(trans3rd) + "ms) (prep: " + std::to_string(prep) +
           "ms) (classes: " + std::to_string(classes) + ") (in filter: " + std::to_string(inFilter) + ")";
  }

  static void setCounters(long long trans, long long trans3rd, int inFilter, int classes) {
    Zor::Context ctx(jvmtest::env());
    Zor::Thread current(&ctx);
    C::Thread view(current);
    view.transformMillis().set(trans);
    view.transform3rdPartyMillis().set(trans3rd);
    view.classesInFilter().set(inFilter);
    view.totalClasses().set(classes);
  }

  static jvmtiEnv* jvmti_;
  ostrel_test::CapturingApp app_;
};

jvmtiEnv* RozPeriodicLog::jvmti_ = nullptr;

}  // namespace

// The tests run in this order and build on one another's totals, which
// only grow within the process. First: nothing was added yet.
TEST_F(RozPeriodicLog, AFirstLineBeforeAnyWorkShowsZeros) {
  EXPECT_EQ(line(),
            "ROZ-PL: (cflh: 0ms) (trans: 0ms) (trans3rd: 0ms) (prep: 0ms) (classes: 0) (in filter: 0)");
}

TEST_F(RozPeriodicLog, ALiveThreadsCountersMoveIntoTheTotalsOnce) {
  RozPeriodicLogger::onBytesLoaded(5);
  RozPeriodicLogger::classPrepare(3);
  setCounters(11, 4, 2, 9);
  EXPECT_EQ(line(), expected(5, 11, 4, 3, 9, 2));
  // Moved: the thread's counters are back at 0.
  Zor::Context ctx(jvmtest::env());
  Zor::Thread current(&ctx);
  C::Thread view(current);
  EXPECT_EQ(view.transformMillis().get(), 0);
  EXPECT_EQ(view.transform3rdPartyMillis().get(), 0);
  EXPECT_EQ(view.classesInFilter().get(), 0);
  EXPECT_EQ(view.totalClasses().get(), 0);
  // Nothing new: the same totals again.
  EXPECT_EQ(line(), expected(5, 11, 4, 3, 9, 2));
}

TEST_F(RozPeriodicLog, AThreadEndingBetweenTwoLinesCountsOnce) {
  std::string first = line();
  JNIEnv* jni = jvmtest::env();
  jclass fields = jni->FindClass("ostrel/test/AgentFields");
  jmethodID run = jni->GetStaticMethodID(fields, "runCountingThread", "(Ljava/lang/String;JJII)V");
  jstring name = jni->NewStringUTF("roz-counting");
  jni->CallStaticVoidMethod(fields, run, name, 20LL, 7LL, 1, 6);
  ASSERT_FALSE(jni->ExceptionCheck());
  EXPECT_EQ(line(), expected(5, 31, 11, 3, 15, 3)) << "after " << first;
  EXPECT_EQ(line(), expected(5, 31, 11, 3, 15, 3));
  jni->DeleteLocalRef(name);
  jni->DeleteLocalRef(fields);
}

TEST_F(RozPeriodicLog, HandlersAddingWhileLinesAreWrittenLoseNothing) {
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        RozPeriodicLogger::onBytesLoaded(1);
        RozPeriodicLogger::classPrepare(2);
      }
    });
  }
  for (int i = 0; i < 20; ++i) line();
  for (std::thread& t : adders) t.join();
  EXPECT_EQ(line(), expected(5 + 4000, 31, 11, 3 + 8000, 15, 3));
}
