// The retransformation queue and its batches over fake class records: the
// JVMTI call, the class-load manager's lists and the clock are the fake's.
#include "core/worker/RUvo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/worker/RetransformRecord.h"
#include "jvm/Context.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/Stats.pb.h"

namespace fs = std::filesystem;

namespace {

// A loaded class as the fake knows it: its record, whether it has native
// storage, and what its retransformation does.
struct FakeClass {
  std::string name;
  // Shown in brackets after the class name in the queue line, so a class left at this default logs
  // as "com/acme/Service[3]".
  int loaderIndex = 3;
  // The queue itself lives in these bits: a class is queued when its Enqueued bit is set. Being
  // atomic, the member also makes the struct impossible to copy or move, so the classes are kept
  // behind pointers.
  std::atomic<uint32_t> states{0};
  // When false, withRecord() returns false without running its callback, which is how a test gets
  // a class that cannot be marked.
  bool storage = true;
  int jvmtiError = 0;  // 0: the retransformation succeeds
  std::string loaded;
  std::string provided;
};

// Does nothing: the worker's iterations are not run here.
class IdleWorkerEnvironment : public RUvoThread::Environment {
 public:
  void sleepMillis(int64_t) override {}
  // The callback is dropped without being run. Tests drive a batch by calling transformClasses()
  // directly, on whichever thread they choose.
  bool runAttached(const std::function<void(Zor::Context*)>&) override { return false; }
  RUvoThread::Intervals intervals() override { return RUvoThread::Intervals(); }
  bool logThreads() override { return false; }
  bool agentValid() override { return false; }
  bool jvmLive() override { return false; }
  bool captureEngineEnabled() override { return false; }
  bool periodicLog() override { return false; }
  bool diagnosticsEnabled() override { return false; }
  bool gradualHibernation() override { return false; }
  bool restoringForHibernation() override { return false; }
  bool extensionGcClosed() override { return false; }
  bool vmGcClosed() override { return false; }
  int platformType() override { return 0; }
  void transformClasses(Zor::Context*) override {}
  void transformLiveDebugging(Zor::Context*) override {}
  void flushClasses(Zor::Context*) override {}
  void classLoadPeriodicLog() override {}
  void flushDiagVerboseLog() override {}
  void sendHitsAndStats(Zor::Context*) override {}
  void resetHitCounts(Zor::Context*) override {}
  void sendCyclopsData(Zor::Context*) override {}
  void rozPeriodicLog(Zor::Context*) override {}
  void diagnose(Zor::Context*) override {}
  void logDumpsFolder() override {}
  void frameStats(Zor::Context*) override {}
  void filteredExceptionsStats(Zor::Context*) override {}
  void extensionGc() override {}
  void vmGc(Zor::Context*) override {}
  void publishBlacklistStackTraces(Zor::Context*) override {}
  void dropTimedOutHits() override {}
};

// Keeps the classes in memory and answers from their state bits. The calls that matter for order
// append a word to one list, and each retransformation records the class name and the lock word,
// so a test can compare whole sequences. The containers have no lock of their own: a test that
// runs a batch on another thread must not touch them while that batch may be changing them.
class FakeServices : public RUvoServices {
 public:
  // A class handle the test passes to the queue.
  Zor::Class& add(const std::string& name) {
    // Held by pointer so that the references handed out here and by fake() stay valid when the
    // vector grows.
    classes_.push_back(std::make_unique<FakeClass>());
    FakeClass& fake = *classes_.back();
    fake.name = name;
    fake.loaded = "loaded bytes of " + name;
    fake.provided = "provided bytes of " + name;
    // A distinct non-null reference; never given to JNI (no context).
    handles_.push_back(std::make_unique<Zor::Class>(
        nullptr, reinterpret_cast<jclass>(0x1000 + 16 * classes_.size()), false));
    // Lookups go by the address of the handle object, not by the reference inside it. The made-up
    // references differ too: the first class gets 0x1010, the second 0x1020.
    byHandle_[handles_.back().get()] = &fake;
    return *handles_.back();
  }
  FakeClass& fake(const std::string& name) {
    for (auto& c : classes_) {
      if (c->name == name) return *c;
    }
    // A misspelt name ends the test with an exception rather than quietly checking some other
    // class.
    throw std::logic_error("no class " + name);
  }
  bool has(const std::string& name, ClassStates::Value v) {
    return (fake(name).states.load() & ClassStates::mask(v)) != 0;
  }

  // Returns false, with the callback not run, for a handle the fake does not know and for a class
  // without storage.
  bool withRecord(Zor::Class& cls, const std::function<void(Record&)>& use) override {
    FakeClass* fake = of(cls);
    if (fake == nullptr || !fake->storage) return false;
    // The record lives only for this call, so the callback must not keep a reference to it. What
    // the callback does to the state bits reaches the fake class, which is what the tests read
    // back later.
    Record record{fake->states, fake->name, fake->loaderIndex};
    use(record);
    return true;
  }
  Zor::Vector<Zor::Class> findRUvoPendingClasses(Zor::Context*) override {
    calls.push_back("pending");
    // fetch_and returns the bits as they were before, so testing and clearing are one step. A
    // class queued just after its turn keeps its new bit for the next read, and two enqueues
    // before the read yield the class once.
    Zor::Vector<Zor::Class> taken = pick([](FakeClass& c) {
      return (c.states.fetch_and(~ClassStates::mask(ClassStates::Enqueued)) &
              ClassStates::mask(ClassStates::Enqueued)) != 0;
    });
    // Emptied before it is run, so a nested or later read of the queue does not run it again. It
    // comes after the pick, so a class it queues is not in the result.
    if (afterQueueRead) std::exchange(afterQueueRead, nullptr)();
    return taken;
  }
  // Runs once, on the worker, right after the queue was read: what another
  // thread does at that moment.
  std::function<void()> afterQueueRead;
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context*) override {
    calls.push_back("remove all");
    // Only looks at the feature bits and leaves them set, unlike the overload for one state, which
    // clears the bit it selects by.
    return pick([](FakeClass& c) { return (c.states.load() & ClassStates::kFeatureMask) != 0; });
  }
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context*, ClassStates::Value state) override {
    calls.push_back("remove " + std::to_string(state));
    // A class is returned only if it had this bit, and loses it in the same step; its other
    // feature bits stay. A second call with the same state would find nothing.
    return pick([state](FakeClass& c) {
      return (c.states.fetch_and(~ClassStates::mask(state)) & ClassStates::mask(state)) != 0;
    });
  }
  void retransformLoaderPendingClasses(Zor::Context*) override { calls.push_back("loader pending"); }
  RecordingLock& recordingStateLock() override { return lock; }

  std::string internalName(Zor::Class& cls) override {
    FakeClass* fake = of(cls);
    return fake != nullptr ? fake->name : std::string();
  }
  // Runs "the hook" (the record's two byte versions), then answers as JVMTI.
  bool retransform(Zor::Context* ctx, Zor::Class& cls) override {
    // The handle must come from add() or from one of the lists built by pick(), since the result
    // is used without a null check.
    FakeClass* fake = of(cls);
    // Noted before the outcome is known, so failed attempts are in the list as well as successful
    // ones.
    retransformed.push_back(fake->name);
    lockWhileRetransforming.push_back(lock.word());
    if (duringRetransform) duringRetransform(fake->name);
    // The bytes are handed over only if the caller has named this very handle in the record.
    // Clearing cls afterwards marks the record as filled. On failure these two versions become the
    // ".loaded" and ".provided" dump files.
    RetransformRecord& record = RetransformRecord::current();
    if (record.cls == &cls) {
      record.before = fake->loaded;
      record.after = fake->provided;
      record.cls = nullptr;
    }
    if (fake->jvmtiError == 0) return true;
    // The false result says only that it failed; the reason travels in the context, where the
    // batch can tell out of memory from a fault of this one class.
    ctx->setErrorCode(fake->jvmtiError);
    return false;
  }
  int platformType(const AgentIdentity&) override { return platform; }
  bool keepRUvoEnabled(const AgentSettings&) override { return keepEnabled; }
  int64_t hibernateRuvoInterval(const AgentSettings&) override { return gradualInterval; }
  // Each reading moves the clock on by one tick. A batch that reads it at its start and at its end
  // therefore reports exactly 7 milliseconds, which lets the tests compare the whole log line.
  int64_t nowMillis() override {
    const int64_t t = now;
    now += tick;
    return t;
  }
  std::string loggingDir() override { return logDir; }
  void closeCommunication(AgentCom*) override { calls.push_back("close communication"); }
  bool disableClassFileLoadHook() override {
    calls.push_back("close hook");
    return hookCloses;
  }

  std::vector<std::string> calls;
  std::vector<std::string> retransformed;
  // The lock word as seen inside each retransformation. Exactly WRITER_BIT means the batch held
  // the lock and no reader was counted.
  std::vector<uint64_t> lockWhileRetransforming;
  // Runs inside each retransformation, with the class's name.
  std::function<void(const std::string&)> duringRetransform;
  // The real lock, not a fake, so the tests that use threads exercise its actual waiting and
  // handover.
  RecordingLock lock;
  int platform = 0;
  bool keepEnabled = true;
  bool hookCloses = true;
  int64_t gradualInterval = 1000;
  int64_t now = 1700000000000;
  int64_t tick = 7;
  std::string logDir;

 private:
  FakeClass* of(Zor::Class& cls) {
    auto it = byHandle_.find(&cls);
    return it == byHandle_.end() ? nullptr : it->second;
  }
  template <class Pick>
  Zor::Vector<Zor::Class> pick(Pick chosen) {
    Zor::Vector<Zor::Class> out;
    // The predicate may clear bits, so it must run once for each class. The result follows the
    // order of add(), not the order of enqueueing.
    for (auto& c : classes_) {
      if (!chosen(*c)) continue;
      out.insert(Zor::Class(nullptr));
      Zor::Class* added = nullptr;
      // The address is taken from the element inside the vector, because that is the object the
      // batch later passes back. Walking to the end finds the one just inserted. This needs
      // elements to keep their address while others are added and when the vector is returned.
      for (Zor::Class* each : out) added = each;
      // Entries are not removed when a returned vector dies. If a later element lands on the same
      // address, this assignment replaces the old entry.
      byHandle_[added] = c.get();
    }
    return out;
  }

  std::vector<std::unique_ptr<FakeClass>> classes_;
  std::vector<std::unique_ptr<Zor::Class>> handles_;
  std::map<const Zor::Class*, FakeClass*> byHandle_;
};

// Joins one queue to the fake services and captures what it logs and forwards. No worker loop
// runs: a test calls batch() for each turn it wants, usually on its own thread, so the steps
// between batches are under its control.
class RUvoFixture : public ::testing::Test, public CoreFixture {
 protected:
  RUvoFixture()
      : ruvo_(app_->ruvoWiring(), std::make_unique<IdleWorkerEnvironment>()), ctx_(nullptr, nullptr) {
    // Must come before the first enqueue or batch, so that those calls reach the fake rather than
    // the real services.
    ruvo_.setServices(&services);
    // Far more lines than a test here writes, so a forwarded message shows that the code asked for
    // a send and not that the batch filled up.
    app_->messaging().setLogBatchSizeForTests(100);
    app_->messaging().setMessageSink(
        [this](const google::protobuf::Message& m, const std::string& path, ComMessage::Callback) {
          // Messages for other paths are ignored before the cast, which would throw on a message
          // of another type.
          if (path != CollectorRestApi::LOG_FORWARD_MESSAGES) return;
          const auto& batch = dynamic_cast<const Agent::PLogMessages&>(m);
          // One inner list for each message sent, so the size of the outer list counts sends and
          // the inner list shows which lines travelled together.
          std::vector<std::string> lines;
          for (const auto& line : batch.messages()) lines.push_back(line.message());
          forwarded.push_back(lines);
        });
    services.logDir = freshTestFolder("ruvo-test").string();
  }

  void batch() { ruvo_.transformClasses(&ctx_); }
  std::vector<std::string> dumpFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(services.logDir))
      names.push_back(entry.path().filename());
    // A directory is listed in no fixed order. Sorted, the ".loaded" file of a class comes before
    // its ".provided" file.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const fs::path& path) { return readWholeFile(path); }

  // Declared before the queue, which holds a pointer to it: members are destroyed in reverse
  // order, so the services outlive the queue.
  FakeServices services;
  RUvo ruvo_;
  Zor::Context ctx_;
  std::vector<std::vector<std::string>> forwarded;
};

TEST_F(RUvoFixture, TwoEnqueuesWithOneValueLogOnceAndRetransformTheClassOnce) {
  Zor::Class& cls = services.add("com/acme/Service");
  ruvo_.enqueueClass(cls, "BI test", ClassStates::UnnamedFeature);
  ruvo_.enqueueClass(cls, "BI test", ClassStates::UnnamedFeature);
  EXPECT_EQ(count("RUvo-NQ: BI test#com/acme/Service[3]"), 1);
  // The count goes up with each request while the class has a single Enqueued bit, so it tells
  // that there is work, not how many classes wait.
  EXPECT_EQ(ruvo_.pendingCount(), 2);
  EXPECT_EQ(services.fake("com/acme/Service").states.load(),
            ClassStates::mask(ClassStates::Enqueued) | ClassStates::mask(ClassStates::UnnamedFeature));

  batch();
  EXPECT_EQ(services.retransformed, std::vector<std::string>{"com/acme/Service"});
  // Both requests are settled by the one batch, though it retransformed a single class.
  EXPECT_EQ(ruvo_.pendingCount(), 0);
  EXPECT_EQ(count("Starting rexform of 1 classes."), 1);
  EXPECT_EQ(count("1 classes rexformed successfully (7 milliseconds)"), 1);
  // The start line waits in the batch; the success line sends both at once.
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], (std::vector<std::string>{"Starting rexform of 1 classes.",
                                                    "1 classes rexformed successfully (7 milliseconds)"}));
  EXPECT_EQ(ruvo_.successfulCount(), 1);

  // Nothing queued since: the next batch asks for nothing.
  services.calls.clear();
  batch();
  // With a pending count of zero the batch ends before it even reads the queue, hence no "pending"
  // entry.
  EXPECT_TRUE(services.calls.empty());
  EXPECT_EQ(services.retransformed.size(), 1u);
}

// What a waiter reads in the agent log to know that a class it saw queued
// has been rewritten: the first batch taken after the class's queue line.
// The batch's start line cannot tell it, since a class queued while the
// worker reads the queue is logged before the start line and left for the
// next batch.
TEST_F(RUvoFixture, AClassQueuedWhileTheQueueIsReadGoesInTheFirstBatchTakenAfterItsQueueLine) {
  Zor::Class& first = services.add("com/acme/First");
  Zor::Class& late = services.add("com/acme/Late");
  ruvo_.enqueueClass(first, "BI test", ClassStates::UnnamedFeature);
  // Queues the second class after the first batch has picked its classes but before that batch
  // logs its start line. The pending count must survive the first batch, or the second would have
  // nothing to do.
  services.afterQueueRead = [&] { ruvo_.enqueueClass(late, "BI test", ClassStates::UnnamedFeature); };
  batch();
  EXPECT_EQ(services.retransformed, std::vector<std::string>{"com/acme/First"});
  batch();
  EXPECT_EQ(services.retransformed, (std::vector<std::string>{"com/acme/First", "com/acme/Late"}));

  const std::vector<std::string> log = lines();
  // Gives the position of the first match at or after "from", or log.size() if there is none, so a
  // comparison with log.size() checks that the line exists.
  const auto at = [&log](const std::string& line, size_t from = 0) {
    return static_cast<size_t>(std::find(log.begin() + static_cast<long>(from), log.end(), line) -
                               log.begin());
  };
  const size_t lateQueued = at("RUvo-NQ: BI test#com/acme/Late[3]");
  const size_t firstTaken = at(RUvo::TAKING_LINE);
  ASSERT_LT(lateQueued, log.size());
  EXPECT_LT(firstTaken, lateQueued);
  // The order under test is: taking, late class queued, start, taking again, success. The start
  // line after the late class's queue line belongs to the batch that left it out.
  EXPECT_GT(at("Starting rexform of 1 classes."), lateQueued);
  // Searching from the queue line skips the first batch's taking line and finds the one of the
  // batch that holds the late class.
  const size_t takenAfter = at(RUvo::TAKING_LINE, lateQueued);
  ASSERT_LT(takenAfter, log.size());
  EXPECT_LT(at("1 classes rexformed successfully (7 milliseconds)", takenAfter), log.size());
  EXPECT_EQ(count(RUvo::NOTHING_TAKEN_LINE), 0);
}

TEST_F(RUvoFixture, APendingCountWithNothingQueuedEndsItsBatchWithALine) {
  // Raises the pending count without setting a bit on any class, so the batch goes to read the
  // queue and finds it empty.
  ruvo_.returnToPending();
  batch();
  EXPECT_TRUE(services.retransformed.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{RUvo::TAKING_LINE, RUvo::NOTHING_TAKEN_LINE}));
  // Nothing pending: no batch is taken at all.
  batch();
  EXPECT_EQ(count(RUvo::TAKING_LINE), 1);
}

TEST_F(RUvoFixture, ValueMinusOneSetsOnlyTheEnqueuedBitAndLogsNothing) {
  Zor::Class& cls = services.add("com/acme/Plain");
  // With no feature value there is no feature bit to set and no queue line, but the class is still
  // queued and counted.
  ruvo_.enqueueClass(cls, "CL_PATCHER", ClassStates::None);
  EXPECT_EQ(services.fake("com/acme/Plain").states.load(), ClassStates::mask(ClassStates::Enqueued));
  EXPECT_EQ(countStartingWith("RUvo-NQ: "), 0);
  EXPECT_EQ(ruvo_.pendingCount(), 1);
}

TEST_F(RUvoFixture, EnqueueRefusedCases) {
  struct Case {
    const char* name;
    std::function<void(RUvo&, FakeServices&)> arrange;
  } cases[] = {
      {".NET platform", [](RUvo&, FakeServices& s) { s.platform = 1; }},
      {"hibernate mode", [](RUvo& r, FakeServices&) { r.markHibernateModeStarted(); }},
      {"gradual hibernation prepared", [](RUvo& r, FakeServices&) { r.prepareGradualHibernate(); }},
  };
  for (const Case& c : cases) {
    // Each case gets its own services and queue, since hibernation marks stay on a queue and would
    // make the next case refuse for the wrong reason.
    FakeServices fresh;
    RUvo ruvo(app_->ruvoWiring(), std::make_unique<IdleWorkerEnvironment>());
    ruvo.setServices(&fresh);
    Zor::Class& cls = fresh.add("com/acme/Refused");
    c.arrange(ruvo, fresh);
    ruvo.enqueueClass(cls, "BI test", ClassStates::Diri);
    // A refusal must leave no trace: a bit without a count would lie unread, and a count without a
    // bit would cause an empty batch.
    EXPECT_EQ(fresh.fake("com/acme/Refused").states.load(), 0u) << c.name;
    EXPECT_EQ(ruvo.pendingCount(), 0) << c.name;
  }
  Zor::Class none(nullptr);
  ruvo_.enqueueClass(none, "BI test", ClassStates::Diri);
  EXPECT_EQ(ruvo_.pendingCount(), 0);
  EXPECT_EQ(countStartingWith("RUvo-NQ: "), 0);
}

TEST_F(RUvoFixture, AClassWithoutStorageIsReportedAndNotQueued) {
  Zor::Class& cls = services.add("com/acme/NoStorage");
  services.fake("com/acme/NoStorage").storage = false;
  ruvo_.enqueueClass(cls, "BI test", ClassStates::Diri);
  // Blocking needs the record as well. The two calls together leave a single line in the log.
  ruvo_.addBlockedClass(cls);
  EXPECT_EQ(ruvo_.pendingCount(), 0);
  EXPECT_EQ(countStartingWith("Storage returned null for key: "), 1);
}

TEST_F(RUvoFixture, BlockedClassesAreCountedInTheSuccessLineAndNotRetransformed) {
  std::vector<Zor::Class*> handles;
  for (int i = 0; i < 10; ++i) handles.push_back(&services.add("com/acme/C" + std::to_string(i)));
  ruvo_.addBlockedClass(*handles[2]);
  ruvo_.addBlockedClass(*handles[7]);
  EXPECT_TRUE(services.has("com/acme/C2", ClassStates::Blocked));
  // Blocked classes still accept the Enqueued bit and are taken with the rest; they are passed
  // over only inside the batch. So both log lines say 10 while 8 are retransformed and "B: 2"
  // accounts for the others.
  for (Zor::Class* cls : handles) ruvo_.enqueueClass(*cls, "BI test", ClassStates::None);
  batch();
  EXPECT_EQ(services.retransformed.size(), 8u);
  EXPECT_EQ(count("Starting rexform of 10 classes."), 1);
  EXPECT_EQ(count("10 classes rexformed successfully (7 milliseconds) [B: 2 ]."), 1);
  EXPECT_EQ(ruvo_.successfulCount(), 8);
  // A skipped class is neither a success nor a failure in the counters.
  EXPECT_EQ(ruvo_.unsuccessfulCount(), 0);
}

TEST_F(RUvoFixture, AFailedClassIsBlockedReportedAtOnceAndDumpedOnce) {
  std::vector<Zor::Class*> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(&services.add("com/acme/F" + std::to_string(i)));
  services.fake("com/acme/F3").jvmtiError = JVMTI_ERROR_INVALID_CLASS_FORMAT;
  for (Zor::Class* cls : handles) ruvo_.enqueueClass(*cls, "BI test", ClassStates::None);
  batch();

  // Every class was tried; the batch went on after the failure.
  EXPECT_EQ(services.retransformed.size(), 5u);
  // The index is the class's place in the batch, counted from 0, not its loader index. Below, the
  // same class queued alone fails with index 0. The JVMTI code 60 is logged as a negative number.
  const std::string error = "Rexform failed for class: com/acme/F3 (index: 3). JVMTI error code: -60. ";
  EXPECT_EQ(count(error), 1);
  // One failure is enough to suppress the success line, even though the other four classes went
  // through.
  EXPECT_EQ(countStartingWith("5 classes rexformed successfully"), 0);
  ASSERT_EQ(forwarded.size(), 1u);
  // The error line sends the waiting start line along with itself, as the success line would have
  // done.
  EXPECT_EQ(forwarded[0], (std::vector<std::string>{"Starting rexform of 5 classes.", error}));
  EXPECT_TRUE(services.has("com/acme/F3", ClassStates::Blocked));
  EXPECT_TRUE(services.has("com/acme/F3", ClassStates::FailedClassDumped));
  EXPECT_EQ(ruvo_.successfulCount(), 4);
  EXPECT_EQ(ruvo_.unsuccessfulCount(), 1);

  // The file name is made of the process id, the clock, a 3 and the class name with dots for
  // slashes. The time is the fake clock's first reading, so it comes before any tick.
  const std::string base =
      "FCR_" + std::to_string(ZizoDude::ProcessImpl::id()) + "_1700000000000_3_com.acme.F3";
  EXPECT_EQ(dumpFiles(),
            (std::vector<std::string>{base + ".loaded.failedclass", base + ".provided.failedclass"}));
  EXPECT_EQ(read(services.logDir + "/" + base + ".loaded.failedclass"), "loaded bytes of com/acme/F3");
  EXPECT_EQ(read(services.logDir + "/" + base + ".provided.failedclass"), "provided bytes of com/acme/F3");
  // 27 is the 16 characters of "loaded bytes of " plus the 11 of "com/acme/F3".
  EXPECT_EQ(count("Failed class file written: " + base + ".loaded.failedclass (27 bytes)."), 1);
  // The mask drops bits beyond the ordinary permissions; what remains must be read and write for
  // the owner and nothing for group or others.
  EXPECT_EQ(fs::status(services.logDir + "/" + base + ".loaded.failedclass").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Unblocked by hand and failing again: no new files.
  services.fake("com/acme/F3").states.fetch_and(~ClassStates::mask(ClassStates::Blocked));
  ruvo_.enqueueClass(*handles[3], "BI test", ClassStates::None);
  batch();
  EXPECT_EQ(count("Rexform failed for class: com/acme/F3 (index: 0). JVMTI error code: -60. "), 1);
  // The FailedClassDumped bit was left set when Blocked was cleared, and it is what keeps the
  // second failure from writing files again.
  EXPECT_EQ(dumpFiles().size(), 2u);
}

TEST_F(RUvoFixture, AnUnwritableDumpIsReportedAndTheBatchGoesOn) {
  Zor::Class& cls = services.add("com/acme/Broken");
  services.fake("com/acme/Broken").jvmtiError = JVMTI_ERROR_INVALID_CLASS_FORMAT;
  // A folder that does not exist, so both files of the class fail to open: hence two lines for one
  // failed class.
  services.logDir += "/missing";
  ruvo_.enqueueClass(cls, "BI test", ClassStates::None);
  batch();
  EXPECT_EQ(countStartingWith("Unable to write class file: FCR_"), 2);
  EXPECT_EQ(ruvo_.unsuccessfulCount(), 1);
}

TEST_F(RUvoFixture, OutOfMemoryDisablesRetransformationForGood) {
  Zor::Class& first = services.add("com/acme/Big");
  Zor::Class& second = services.add("com/acme/Next");
  services.fake("com/acme/Big").jvmtiError = JVMTI_ERROR_OUT_OF_MEMORY;
  ruvo_.enqueueClass(first, "BI test", ClassStates::None);
  ruvo_.enqueueClass(second, "BI test", ClassStates::None);
  batch();
  // Out of memory ends the batch at once. The second class is not tried, whereas after an ordinary
  // failure the batch goes on.
  EXPECT_EQ(services.retransformed, std::vector<std::string>{"com/acme/Big"});
  // The value in brackets is the state before this error switched retransformation off.
  EXPECT_EQ(count("RUVO disabled: OOM (currently disabled: false)."), 1);
  EXPECT_EQ(countStartingWith("2 classes rexformed successfully"), 0);
  EXPECT_EQ(countStartingWith("Rexform failed for class: "), 0);
  EXPECT_TRUE(ruvo_.disabled());
  // The class is not to blame for the lack of memory, so it is neither blocked nor reported as
  // failed.
  EXPECT_FALSE(services.has("com/acme/Big", ClassStates::Blocked));

  ruvo_.enqueueClass(second, "BI test", ClassStates::None);
  batch();
  EXPECT_EQ(services.retransformed.size(), 1u);
  EXPECT_EQ(count("Starting rexform of 2 classes."), 1);
  EXPECT_EQ(countStartingWith("Starting rexform of 1 classes."), 0);
}

TEST_F(RUvoFixture, RetransformationSwitchedOffStartsNoBatch) {
  services.keepEnabled = false;
  ruvo_.enqueueClass(services.add("com/acme/Off"), "BI test", ClassStates::None);
  batch();
  EXPECT_TRUE(services.retransformed.empty());
  EXPECT_EQ(countStartingWith("Starting rexform"), 0);
  // The check comes before the batch is counted, so the statistics do not show a batch that did
  // nothing.
  EXPECT_EQ(ruvo_.batchCount(), 0);
}

TEST_F(RUvoFixture, AClassLoaderWithThePatcherBitQueuesItsWaitingClasses) {
  Zor::Class& loader = services.add("com/acme/Loader");
  services.fake("com/acme/Loader").states.fetch_or(ClassStates::mask(ClassStates::ClassLoaderPatcher));
  ruvo_.enqueueClass(loader, "BI test", ClassStates::None);
  batch();
  // The loader's waiting classes are asked for after the queue has been read, within the same
  // batch.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"pending", "loader pending"}));
}

TEST_F(RUvoFixture, TheBatchWaitsForHitsInsideAndHoldsTheWriterBit) {
  ruvo_.enqueueClass(services.add("com/acme/Locked"), "BI test", ClassStates::None);
  // Two hits recording, on this thread.
  ASSERT_EQ(services.lock.lockShared(std::chrono::nanoseconds(0)), RecordingLock::Shared::Taken);
  ASSERT_EQ(services.lock.lockShared(std::chrono::nanoseconds(0)), RecordingLock::Shared::Taken);
  // The batch needs its own thread here: this one holds the two shared locks that the batch has to
  // wait for.
  std::thread worker([this] { batch(); });
  // The writer bit is claimed at once; the batch waits for the readers.
  while ((services.lock.word() & RecordingLock::WRITER_BIT) == 0) std::this_thread::yield();
  // Gives the worker time to go ahead wrongly. A slow machine cannot make the next check fail,
  // because the two readers are still inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(services.retransformed.empty());
  services.lock.unlockShared();
  services.lock.unlockShared();
  worker.join();
  EXPECT_EQ(services.retransformed.size(), 1u);
  // The bare writer bit, with no reader count beside it, shows that both hits had left before the
  // class was changed.
  EXPECT_EQ(services.lockWhileRetransforming, std::vector<uint64_t>{RecordingLock::WRITER_BIT});
  EXPECT_EQ(services.lock.word(), 0u);
}

TEST_F(RUvoFixture, AHitThatComesDuringAClassIsRecordedBeforeTheNextClass) {
  for (const char* name : {"com/acme/One", "com/acme/Two", "com/acme/Three"})
    ruvo_.enqueueClass(services.add(name), "BI test", ClassStates::None);
  std::atomic<bool> recorded{false};
  std::vector<bool> recordedAtClass;
  std::thread hit;
  // Runs on this thread, inside the first class: it starts the hit and returns only once the lock
  // reports a waiter. So the hit is certainly waiting when the batch finishes that class.
  services.duringRetransform = [&](const std::string&) {
    recordedAtClass.push_back(recorded.load());
    // The thread object stays joinable until join() below, even after the hit has ended, so later
    // classes do not start another.
    if (hit.joinable()) return;
    hit = std::thread([&] {
      // A bound no test run reaches: the hit must get in between classes.
      if (services.lock.lockShared(std::chrono::minutes(10)) != RecordingLock::Shared::Taken) return;
      // Set while the shared lock is still held, so the batch cannot enter the next class before
      // the flag is visible.
      recorded = true;
      services.lock.unlockShared();
    });
    while (services.lock.waiting() == 0) std::this_thread::yield();
  };
  batch();
  hit.join();
  EXPECT_TRUE(recorded.load());
  EXPECT_EQ(recordedAtClass, (std::vector<bool>{false, true, true}))
      << "the hit that waited during the first class went before the second";
  EXPECT_EQ(services.lockWhileRetransforming, std::vector<uint64_t>(3, RecordingLock::WRITER_BIT))
      << "every class changes with no hit inside";
  EXPECT_EQ(services.lock.word(), 0u);
}

TEST_F(RUvoFixture, CountersForTheStatistics) {
  Stats::PAgentAnalytics analytics;
  // Before the first batch there is nothing to report: the call returns false and leaves the
  // message's fields unset.
  EXPECT_FALSE(ruvo_.fillInstrumentedClassCounts(analytics));
  EXPECT_FALSE(analytics.has_batch_rexform_count());
  Zor::Class& good = services.add("com/acme/Good");
  Zor::Class& bad = services.add("com/acme/Bad");
  services.fake("com/acme/Bad").jvmtiError = JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED;
  ruvo_.enqueueClass(good, "BI test", ClassStates::None);
  ruvo_.enqueueClass(bad, "BI test", ClassStates::None);
  batch();
  ruvo_.enqueueClass(good, "BI test", ClassStates::None);
  batch();
  ASSERT_TRUE(ruvo_.fillInstrumentedClassCounts(analytics));
  EXPECT_EQ(analytics.batch_rexform_count(), 2);
  // The counters add up over batches and count attempts, not distinct classes: one class succeeded
  // twice, the other failed once.
  EXPECT_EQ(analytics.successful_rexform_count(), 2);
  EXPECT_EQ(analytics.unsuccessful_rexform_count(), 1);
}

TEST_F(RUvoFixture, HibernateModeWaitsFiveBatchesThenRestoresEveryInstrumentedClassAndStops) {
  Zor::Class& cls = services.add("com/acme/Featured");
  services.add("com/acme/Untouched");
  services.fake("com/acme/Featured").states.fetch_or(ClassStates::mask(ClassStates::Diri));
  app_->hibernateManager().setStateForTests(HibernateManager::Hibernating);
  ruvo_.markHibernateModeStarted();
  // Refused, since hibernation has begun. The class comes back below because of its Diri bit, not
  // because of this call.
  ruvo_.enqueueClass(cls, "BI test", ClassStates::Amon);
  // These turns only count down; not even the list of instrumented classes is asked for until the
  // next one.
  for (int i = 0; i < RUvo::HIBERNATE_WAIT_BATCHES; ++i) batch();
  EXPECT_TRUE(services.calls.empty());
  EXPECT_FALSE(ruvo_.worker().stopped());

  batch();
  EXPECT_EQ(services.retransformed, std::vector<std::string>{"com/acme/Featured"});
  // The classes are restored first, while the class-file hook is still open, because the hook is
  // what supplies their bytes; closing it comes last.
  EXPECT_EQ(services.calls, (std::vector<std::string>{"remove all", "close communication", "close hook"}));
  EXPECT_TRUE(app_->hibernateManager().capabilitiesDisabled());
  // No JVM in this process: the capabilities step fails, so the throttling
  // line is the first completion.
  EXPECT_EQ(count("[Hibernation] Transformations callback closed successfully (2/8 completed)"), 1);
  EXPECT_EQ(count("[Hibernation] Classes transformations removed successfully (3/8 completed)"), 1);
  EXPECT_EQ(count("[Hibernation] Closing transformation thread."), 1);
  EXPECT_TRUE(ruvo_.worker().stopped());
}

TEST_F(RUvoFixture, HibernateModeWithNothingToRestoreStillClosesTheHooksAndTheWorker) {
  services.add("com/acme/Untouched");
  services.hookCloses = false;
  app_->hibernateManager().setStateForTests(HibernateManager::Hibernating);
  ruvo_.markHibernateModeStarted();
  // The "<=" gives one batch more than the wait, and that last one does the closing work.
  for (int i = 0; i <= RUvo::HIBERNATE_WAIT_BATCHES; ++i) batch();
  EXPECT_TRUE(services.retransformed.empty());
  EXPECT_EQ(services.calls, (std::vector<std::string>{"remove all", "close communication", "close hook"}));
  EXPECT_EQ(count("[Hibernation] ERROR : Failed to close transformations callback."), 1);
  EXPECT_EQ(countStartingWith("[Hibernation] Transformations callback closed"), 0);
  // The failed hook step is not counted as completed, so this line reads 2 of 8 here and 3 of 8
  // where the hook closes.
  EXPECT_EQ(count("[Hibernation] Classes transformations removed successfully (2/8 completed)"), 1);
  EXPECT_TRUE(ruvo_.worker().stopped());
}

TEST_F(RUvoFixture, GradualHibernationCancelsEachFeatureInTurnThenCloses) {
  // The order is part of the check, and each entry must stay level with its log name in the array
  // below.
  const ClassStates::Value features[] = {ClassStates::Zozezuz,      ClassStates::ClassLoaderPatcher,
                                         ClassStates::AgentContext, ClassStates::LogFace,
                                         ClassStates::ReqInv,       ClassStates::Diri,
                                         ClassStates::Amon};
  const char* names[] = {"Zozezuz", "CL", "Context", "LogFace", "ReqInv", "Diri", "Amon"};
  services.add("com/acme/Recent");
  services.fake("com/acme/Recent").states.fetch_or(ClassStates::mask(ClassStates::Zozezuz));
  // Time stands still unless the test moves it, so the interval between steps can be hit exactly.
  services.tick = 0;
  app_->hibernateManager().setStateForTests(HibernateManager::Gradual);
  ruvo_.prepareGradualHibernate();
  EXPECT_TRUE(ruvo_.gradualMode());

  for (int step = 0; step < 7; ++step) {
    SCOPED_TRACE(names[step]);
    services.calls.clear();
    // Only announces the step and leaves it for the worker; the bits are cleared by the batch that
    // follows.
    ruvo_.hibernateNext();
    EXPECT_EQ(
        count(std::string("[Gradual Hibernation] About to cancel ") + names[step] + " instrumentation."), 1);
    // A second call before the worker took the step changes nothing.
    ruvo_.hibernateNext();
    batch();
    EXPECT_EQ(services.calls, std::vector<std::string>{"remove " + std::to_string(features[step])});
    // The next step comes only after the interval.
    ruvo_.hibernateNext();
    batch();
    EXPECT_EQ(services.calls.size(), 1u);
    // Makes the next step due. Without it the next turn of the loop would be refused as too early.
    services.now += services.gradualInterval;
  }
  // The first entry was cancelled too: its class came back.
  EXPECT_EQ(services.retransformed, std::vector<std::string>{"com/acme/Recent"});
  EXPECT_EQ(count("TC: RC: com/acme/Recent|"), 1);
  // Only the first feature had a class; the other six steps find none and still log a line.
  EXPECT_EQ(count("TC: NO-RC"), 6);

  services.calls.clear();
  ruvo_.hibernateNext();
  EXPECT_TRUE(ruvo_.gradualListExhausted());
  // Finding the list at its end does not stop the worker by itself; the closing is done in the
  // batch below, on the worker's turn.
  EXPECT_FALSE(ruvo_.worker().stopped());
  batch();
  // No communication close here: a later gradual step does that.
  EXPECT_EQ(services.calls, std::vector<std::string>{"close hook"});
  EXPECT_TRUE(app_->hibernateManager().ruvoDoneCalled());
  EXPECT_TRUE(ruvo_.worker().stopped());
}

TEST_F(RUvoFixture, ANonPositiveGradualIntervalMeansFiveMinutes) {
  services.gradualInterval = 0;
  services.tick = 0;
  app_->hibernateManager().setStateForTests(HibernateManager::Gradual);
  ruvo_.prepareGradualHibernate();
  ruvo_.hibernateNext();
  // The announced step has to be taken first; otherwise the calls below would be refused for that
  // reason and not for the time.
  batch();
  // One millisecond short of 300000, so the next call must do nothing; the single millisecond
  // added after it makes the second step due.
  services.now += 299999;
  ruvo_.hibernateNext();
  EXPECT_EQ(countStartingWith("[Gradual Hibernation] About to cancel "), 1);
  services.now += 1;
  ruvo_.hibernateNext();
  EXPECT_EQ(countStartingWith("[Gradual Hibernation] About to cancel "), 2);
}

}  // namespace
