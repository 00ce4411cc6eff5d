// The VM singleton without a JVM: registries, forwarders and counters.

#include "jvm/VMInstance.h"
#include "jvm/Configuration.h"
#include "jvm/Loader.h"
#include "jvm/ScopedExecution.h"
#include "jvm/Thread.h"

#include <gtest/gtest.h>

namespace {

// Each test goes through this one process-wide instance, so whatever a test registers or switches
// on stays in place for the next one unless it is undone.
Zor::VM::Instance* vm() {
  return Zor::VM::Instance::inst();
}

// Stands in for three callback interfaces at once, so one object can be registered in three
// places. A log line is stored as a letter, the flag as 0 or 1, and the text, so the order of
// calls and the flag can be compared in one go.
struct Recorder : Zor::LogCallback, Zor::HashCallback, Zor::AODIManagerProxy {
  std::vector<std::string> lines;
  void zorWarn(const std::string& t, bool f) override { lines.push_back("W" + std::to_string(f) + t); }
  void zorError(const std::string& t, bool f) override { lines.push_back("E" + std::to_string(f) + t); }
  void zorInfo(const std::string& t, bool f) override { lines.push_back("I" + std::to_string(f) + t); }
  void bytesLoadedTime(unsigned long long ms) override { lines.push_back("T" + std::to_string(ms)); }
  // Depends on the length alone: "abcd" gives 4 * 1000 = 4000, a value the default answer of 0
  // cannot imitate.
  uint64_t hash(const std::string& t) override { return t.size() * 1000; }
  int aodiVisitors() const override { return 3; }
  int aodiVisitorId(int i) const override { return i + 10; }
  int getInstrumentationIndex(int v, const std::string&, int i) override { return v * 100 + i; }
};

}  // namespace

TEST(VMInstance, OneSingletonWithItsConfiguration) {
  EXPECT_EQ(Zor::VM::Instance::inst(), vm());
  ASSERT_NE(vm()->config(), nullptr);
  EXPECT_EQ(vm()->config()->maxEncodersToUse(), 5);
  EXPECT_EQ(vm()->initializationState(), Zor::VM::Instance::kNone);
  EXPECT_EQ(vm()->jvmti(), nullptr);
  // Both switches need the JVM, so they report failure here instead of pretending to have changed
  // anything.
  EXPECT_FALSE(vm()->enableDebugging());  // no JavaVM stored
  EXPECT_FALSE(vm()->togglePerformanceSlowDowns(true));
  EXPECT_TRUE(vm()->phase().isError());
  // Nothing to wait for without a JVMTI environment: no endless poll.
  EXPECT_FALSE(vm()->initializeWhenLive(nullptr));
}

// Holds only while no callback is registered on the shared instance, which is why the tests that
// register one take it away again. The defaults differ by call: 0 for counts of instrumentations
// and hashes, -1 for ids and indexes, null for a logger.
TEST(VMInstance, ForwardersGiveDefaultsWhenNothingIsRegistered) {
  Zor::Loader bootstrap(nullptr, nullptr, false);
  EXPECT_EQ(vm()->agentInstrumentations("a/B"), 0);
  EXPECT_EQ(vm()->aodiVisitors(), -1);
  EXPECT_EQ(vm()->aodiVisitorId(1), -1);
  EXPECT_EQ(vm()->getInstrumentationIndex(1, "a/B", 2), -1);
  EXPECT_EQ(vm()->createLoggerObject(), nullptr);
  EXPECT_EQ(vm()->hash("text"), 0u);
  EXPECT_FALSE(vm()->inFilter("a/B", true));
  EXPECT_EQ(vm()->loaderId(bootstrap), -1);
  // No result to compare: these two calls must simply return when there is no listener.
  vm()->zorError("nobody listens", false);
  vm()->bytesLoadedTime(5);
}

TEST(VMInstance, ForwardersPassTheFlagThrough) {
  Recorder recorder;
  vm()->registerLogCallback(&recorder);
  vm()->registerHashCallback(&recorder);
  vm()->registerAODIManagerProxy(&recorder);
  vm()->zorError("e", true);
  vm()->zorWarn("w", false);
  vm()->zorInfo("i", true);
  vm()->bytesLoadedTime(17);
  EXPECT_EQ(vm()->hash("abcd"), 4000u);
  EXPECT_EQ(vm()->aodiVisitors(), 3);
  EXPECT_EQ(vm()->aodiVisitorId(2), 12);
  // The recorder computes 2 * 100 + 5 = 205, so swapped arguments would show as 502.
  EXPECT_EQ(vm()->getInstrumentationIndex(2, "x", 5), 205);
  // The recorder lives on this test's stack. Without these three resets the singleton would keep
  // pointers to a destroyed object, and later tests would call through them.
  vm()->registerLogCallback(nullptr);
  vm()->registerHashCallback(nullptr);
  vm()->registerAODIManagerProxy(nullptr);
  // Four lines, in call order: the hash and the visitor queries answer a value but record nothing.
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"E1e", "W0w", "I1i", "T17"}));
}

TEST(VMInstance, FrameListReasons) {
  // Codes 1 to 4 have a text of their own. The neighbours 0 and 5 and the negative -1 check that a
  // code outside that range gets the fallback.
  const std::pair<int, const char*> cases[] = {
      {0, "UNKNOWN"}, {1, "3rd Party Frame"}, {2, "In Filter Frame"}, {3, "Handle Exception"},
      {4, "Add Hit"}, {5, "UNKNOWN"},         {-1, "UNKNOWN"}};
  for (const auto& c : cases)
    EXPECT_EQ(Zor::VM::Instance::translateFflReasonToString(c.first), c.second) << c.first;
}

TEST(VMInstance, CounterLines) {
  std::string before = vm()->fflStatToString();
  vm()->incrementHsFFL();
  vm()->incrementFrFFL();
  vm()->incrementFrFFL();
  // The counters are shared and may not start at zero, so the expected text is built from their
  // present values. This line checks the format; the comparison with the earlier text checks that
  // the increments had an effect.
  EXPECT_EQ(vm()->fflStatToString(), "fFL: F: " + std::to_string(Zor::VM::_frameCallsCounter.load()) +
                                         ", HS: " + std::to_string(Zor::VM::_hitStatsCallsCounter.load()));
  EXPECT_NE(vm()->fflStatToString(), before);
  // Starting values are read first, because only the differences are known to this test.
  int current = Zor::VM::_numberOfCurrentThreads.load();
  int started = Zor::VM::_numberOfStartedThreads.load();
  vm()->incrementNumberOfThreads();
  vm()->incrementNumberOfThreads();
  vm()->decrementNumberOfCurrentThreads();
  // Two starts and one end leave the current count one higher, 2 - 1, while the started count
  // rises by two and does not fall when a thread ends.
  EXPECT_EQ(vm()->threadsCountersToString(),
            "AT: " + std::to_string(current + 1) + ", TS: " + std::to_string(started + 2) +
                ", MTS: " + std::to_string(Zor::VM::_numberOfMirvaneThreads.load()));
  EXPECT_EQ(vm()->methodsCountersToString(), "");
}

TEST(VMInstance, PhasesAndFixedCapabilities) {
  EXPECT_TRUE(Zor::VM::Phase(JVMTI_PHASE_PRIMORDIAL).isPremordial());
  EXPECT_TRUE(Zor::VM::Phase(JVMTI_PHASE_START).isStart());
  EXPECT_TRUE(Zor::VM::Phase(JVMTI_PHASE_LIVE).isLive());
  EXPECT_TRUE(Zor::VM::Phase(JVMTI_PHASE_DEAD).isDead());
  // A phase also carries a failed query, as the negated JVMTI error. JVMTI_ERROR_UNATTACHED_THREAD
  // is 115, so -115 goes in and jvmtiError() turns the sign back.
  Zor::VM::Phase failed(-JVMTI_ERROR_UNATTACHED_THREAD);
  EXPECT_TRUE(failed.isError());
  EXPECT_EQ(failed.jvmtiError(), 115);
  const Zor::VM::Capabilities& caps = vm()->capabilities();
  EXPECT_TRUE(caps.useExceptionTable);
  EXPECT_TRUE(caps.stableMethodStorage);
  EXPECT_FALSE(caps.numericMethodKeys);
  EXPECT_FALSE(caps.shiftInvokeInterfaceLocation);
  EXPECT_TRUE(caps.commitOnClassLoad);
  EXPECT_FALSE(caps.useOriginalByteCode);
  EXPECT_FALSE(caps.countInstructionIndexes);
}

namespace {

// Hands itself out as the logger object, so a flush counts only when the same pointer comes back.
// A scope that flushed some other pointer would leave flushed behind created.
struct DiagProbe : Zor::DiagLoggerCallback {
  int created = 0, flushed = 0;
  std::vector<std::string> texts;
  void* createLoggerObject() override {
    ++created;
    return this;
  }
  void flushAndDeleteLoggerObject(void* logger) override { flushed += logger == this ? 1 : 0; }
  void logToDiag(void*, int) override {}
  void logToDiag(void*, long long) override {}
  void logToDiag(void*, const char* text) override { texts.push_back(text); }
  void logToDiag(void*, Zor::Stack&) override {}
};

}  // namespace

TEST(VMInstance, ADiagnosticsScopeOwnsOneLoggerOnlyWhenSwitchedOn) {
  DiagProbe diag;
  vm()->registerDiagLoggerCallback(&diag);
  { Zor::ScopedDiagLogger off; }
  // A registered callback is not enough: with the setting off, the scope asks for no logger.
  EXPECT_EQ(diag.created, 0);
  vm()->config()->setLogDiagLogs(true);
  {
    // The inner block ends this scope before the counts are read, since the logger is flushed when
    // the scope ends.
    Zor::ScopedDiagLogger on;
    EXPECT_EQ(on.logger(), &diag);
    // A thread without a corrupt-state reason writes nothing.
    Zor::Thread none(nullptr, nullptr, false);
    vm()->logCorruptionReason(none);
  }
  // The configuration belongs to the singleton, so the switch is put back for the tests that
  // follow.
  vm()->config()->setLogDiagLogs(false);
  vm()->registerDiagLoggerCallback(nullptr);
  EXPECT_EQ(diag.created, 2);  // the scope above and the one inside logCorruptionReason
  EXPECT_EQ(diag.flushed, 2);
  EXPECT_TRUE(diag.texts.empty());
}
