// The hit sequence on real Java stacks: ostrel.test.Hits calls a native (NativeHit.hit) the
// test registers, which runs a small handler's work() on that Java thread,
// with a real hit lock, hit manager and send queue, a filter that holds the
// Hits classes (all but Hits$Outside), and request statistics the test
// answers and records.

#include "HitsLiveFixture.h"

#include <jni.h>

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CountedPendingHandler.h"
#include "classfile/Class.h"
#include "hits/ClassCacheRead.h"
#include "hits/ClassChecksumCache.h"
#include "hits/ContextCalculator.h"
#include "hits/HitHandlerHelper.h"
#include "hits/HitV5Details.h"
#include "instrumentation/ScopedInstrumentation.h"
#include "jvm/Callbacks.h"
#include "jvm/ClassBytes.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/LogThrottler.h"
#include "platform/Murmur3StringHash.h"
#include "platform/StringHasher.h"
#include "protocol/messages/HitV5.pb.h"
#include "support/ProbeClassFiles.h"
#include "support/RunTimeTestPasses.h"

#include <gtest/gtest.h>

namespace {

using hitslive::kHits;
// Only the fixed start of the warning. The written line goes on with " (hits refused so far: " and
// a number, which the slot test appends to this text to find the line and then parses.
const char kNoEncoder[] = "HitHandler::init: Exception not handled, no LiveDataEncoder available.";

// What one run of the probe handler is told to do.
struct Plan {
  // The defaults answer yes at each step up to doWork, so a plain Plan() lets a hit run through to
  // evacuation. A test flips one field to make the sequence turn at that one place.
  bool preinit = true;
  bool processStack = true;
  bool preprocess = true;
  bool initKey = true;
  bool doWork = true;
  // Empties the hit's record inside doWork while doWork still returns its planned answer, so the
  // failure shows up later, when the record is prepared for sending.
  bool dropRecordInDoWork = false;
  // Asks for the hit to be parked instead of evacuated. The handler's pendingHits switch must be
  // on as well: with it off, a plan that sets this is still evacuated.
  bool pending = false;
  bool completeKey = false;
  // Run inside doWork, while the hit's work is under way.
  std::function<void()> duringWork;
};

// What it saw.
struct Outcome {
  bool worked = false;
  std::string trace;
  Key::PRequestKeyV5 key;
  // The frame numbers start at -1 because 0 is a real frame, the native hit() on top of the stack,
  // so a search that found nothing cannot be taken for one that chose the top frame.
  int firstUserFrame = -1;
  int baseFrameIndex = -1;
  int contextFrameIndex = -1;
  long long contextHash = 0;
  bool firstHit = false;
  // Written by the handler itself as doWork runs, like locationFrameIndex, and not copied
  // afterwards by the test. It therefore stays 0 when the sequence ends before doWork.
  int doWorkCalls = 0;
  // The location and context frame numbers as the hit's record holds them, joined as "1/1". It
  // stays empty unless the record has exactly one thread, so comparing it also checks that count.
  std::string locationFrameIndex;
};

// Answers the hooks of HitHandler from a Plan and notes in an Outcome what doWork saw. The
// sequence under test is the base class's own: nothing here replaces work(), the lock, the stack
// search or the slot handling.
class ProbeHandler : public HitHandler {
 public:
  ProbeHandler(const Wiring& wiring, Zor::Thread& thread, DiagLogger& trace, const Plan& plan, Outcome& out)
      : HitHandler(wiring, Key::EXCEPTION, thread, trace, 0, false, false), plan_(plan), out_(out) {}
  bool preinit() override { return plan_.preinit; }
  bool shouldProcessStack(Zor::Stack&) override { return plan_.processStack; }
  bool preprocessStack(Zor::Stack&) override { return plan_.preprocess; }
  // Fills in the event type and stack hash before giving the planned answer, so a refused key
  // differs from an accepted one only in the return value. The class, method and descriptor that
  // the tests read from the key are not set here but come from the base class.
  bool initRequestKey() override {
    requestKey().set_event_type(Key::EXCEPTION);
    requestKey().set_stack_hash(createStackHash());
    return plan_.initKey;
  }
  bool doWork() override {
    // Counted before anything else, so that a test expecting 0 proves doWork was not entered at
    // all.
    ++out_.doWorkCalls;
    if (plan_.duringWork) plan_.duringWork();
    // This is a reference into the hit's own record, so the frame numbers have to be read before
    // cleanup() below drops that record.
    const auto& threads = hitDetails()->hit()->public_metadata().thread_list().threads();
    if (threads.size() == 1) {
      out_.locationFrameIndex = std::to_string(threads.Get(0).stack().location_frame_index()) + "/" +
                                std::to_string(threads.Get(0).stack().context_frame_index());
    }
    if (plan_.dropRecordInDoWork) hitDetails()->cleanup();
    return plan_.doWork;
  }
  bool shouldCreatePending() override { return plan_.pending; }
  PendingHitHandler* createPending(const Key::PRequestKeyV5&, bool, long long) override {
    // A fresh object handed over to the caller. It is deleted with the slot that holds it, which
    // the tests see when freeing the slot raises pendingDeleted to 1.
    return new CountedPendingHandler(pendingDeleted);
  }

  // Static because a parked handler outlives the ProbeHandler that made it: the probe is gone when
  // the native returns, the parked one goes when its slot is freed. The count carries over between
  // tests, so a test that reads it sets it to 0 first.
  static std::atomic<int> pendingDeleted;

 private:
  const Plan& plan_;
  Outcome& out_;
};
std::atomic<int> ProbeHandler::pendingDeleted{0};

// Gives the VM a string hash built on Murmur3 with the universal seed. The test that compares live
// methods with class-file models registers it, so that both sides hash the same text to the same
// number. The cast keeps the bits and changes only the sign.
class UniversalHashCallback : public Zor::HashCallback {
 public:
  uint64_t hash(const std::string& text) override { return static_cast<uint64_t>(hasher.hash64(text)); }
  StringHasher hasher{new Murmur3StringHash(UNIVERSAL_HASH_SEED)};
};

// Deprioritizes one class.
class TestEntryPoints : public ContextCalculator::EntryPoints {
 public:
  bool hasPrioritized() override { return false; }
  bool isPrioritized(Zor::Method&) override { return false; }
  bool isDeprioritized(Zor::Method& method) override {
    // Compares the declaring class, not the method, so all methods of the named class are
    // deprioritized together. The name is in the internal form with slashes, such as
    // ostrel/test/Hits$Deprioritized.
    return method.declaringClass().internalName() == deprioritized;
  }
  std::string deprioritized;
};

// Drives one hit at a time through Java and back. The switches, request statistics, slots and send
// queue belong to the fixture, so successive runs in one test see each other's effects, such as a
// key already known or a slot still taken. Process-wide state, such as the class checksums and the
// log throttle, even outlives the test and has to be cleared or aligned by hand.
class HitSequenceLive : public hitslive::HitsLiveFixture {
 protected:
  HitSequenceLive() : HitsLiveFixture("HitSequenceLive") {}

  // Calls Hits.<entry>()V; the native runs one probe handler with plan.
  Outcome run(const char* entry, const Plan& plan = Plan(),
              const std::function<void(ProbeHandler&)>& after = {}) {
    Outcome out;
    // The native runs this on the Java thread, beneath the entry method's frames. It captures by
    // reference, which holds because callEntry comes back only after the Java method has returned,
    // so out is complete when it is read.
    std::function<void(JNIEnv*)> body = [&](JNIEnv* env) {
      // The context and thread are built from the env the native received and inside its call,
      // since the Java frames the handler examines exist only until that call returns.
      Zor::Context ctx(env);
      Zor::Thread thread(&ctx);
      DiagLogger trace(0, new std::stringstream());
      ProbeHandler handler(wiring_, thread, trace, plan, out);
      out.worked = handler.work();
      // The results are copied out here because the handler and its trace are destroyed at the end
      // of the body. work() has to come first, as it is what fills them.
      out.trace = trace.text();
      out.key = handler.requestKey();
      out.firstUserFrame = handler.firstUserFrame();
      out.baseFrameIndex = handler.baseFrameIndex();
      out.contextFrameIndex = handler.contextFrameIndex();
      out.contextHash = handler.contextHash();
      out.firstHit = handler.firstHit();
      // Runs last, with the handler alive and the Java frames still in place. out.key has been
      // copied by now, so whatever this step adds to the key has to be read through the handler,
      // as the checksum tests do.
      if (after) after(handler);
    };
    callEntry(entry, body);
    return out;
  }
  // Does what run() does for an entry that takes an argument. Of the handler's results it copies
  // only worked and the trace; the frame and key fields of the Outcome keep their starting values.
  Outcome runAtDepth(int depth) {
    Outcome out;
    Plan plan;
    std::function<void(JNIEnv*)> body = [&](JNIEnv* env) {
      Zor::Context ctx(env);
      Zor::Thread thread(&ctx);
      DiagLogger trace(0, new std::stringstream());
      ProbeHandler handler(wiring_, thread, trace, plan, out);
      out.worked = handler.work();
      out.trace = trace.text();
    };
    // The native finds its work through this global pointer. It points at a local of this call, so
    // it is cleared before returning; left set, a later hit() would call a destroyed function.
    hitslive::hitBody = &body;
    JNIEnv* jni = jvmtest::env();
    jmethodID id = jni->GetStaticMethodID(hits_, "atDepth", "(I)V");
    jni->CallStaticVoidMethod(hits_, id, static_cast<jint>(depth));
    // A Java exception left pending would make the JNI calls that follow invalid, so it is
    // reported here, next to the call that raised it.
    EXPECT_FALSE(jni->ExceptionCheck());
    hitslive::hitBody = nullptr;
    return out;
  }

  // Context hashes are the class cache's name hash over class, method and descriptor written as
  // one text, such as "ostrel/test/Hits.direct()V". The cast gives the signed type that the
  // handler and the key use.
  long long contextHashOf(const std::string& text) {
    return static_cast<long long>(ClassCache::hashName(text));
  }
};

TEST_F(HitSequenceLive, AnEvacuatedHitHasItsLocationFramesAndFreesItsSlot) {
  Outcome out = run("direct");
  EXPECT_TRUE(out.worked) << out.trace;
  EXPECT_EQ(out.key.class_name(), kHits);
  EXPECT_EQ(out.key.method_name(), "direct");
  EXPECT_EQ(out.key.method_desc(), "()V");
  EXPECT_EQ(out.key.instruction_index(), 0) << "the call to hit() is the method's first instruction";
  EXPECT_EQ(out.key.platform_type(), Platform::PLATFORM_TYPE_JAVA);
  // Frame 0 is the native hit(), skipped; direct() is both the relevant and
  // the outermost user frame, and its own (static) weak context.
  EXPECT_EQ(out.firstUserFrame, 1);
  EXPECT_EQ(out.baseFrameIndex, 1);
  EXPECT_EQ(out.contextFrameIndex, 1);
  EXPECT_EQ(out.locationFrameIndex, "1/1");
  EXPECT_EQ(out.contextHash, contextHashOf("ostrel/test/Hits.direct()V"));
  // The expected value is built from two hashes: the location text with ":0", the instruction
  // index, added at its end, and the context hash. A change to either the location or the context
  // therefore changes the key.
  EXPECT_EQ(out.key.stack_hash(), contextHashOf("ostrel/test/Hits.direct()V:0") ^ out.contextHash)
      << "the mini stack hash with the capture engine off";
  EXPECT_TRUE(out.firstHit);
  EXPECT_EQ(requests_.addRequests, 1) << "a first hit counts its method's invocations";
  // Together these two show where the hit went: one record is in the send queue, and the encoding
  // slot it was built in is free again.
  EXPECT_EQ(manager_.activeSlots(), 0);
  EXPECT_EQ(sender_.queueSize(), 1u);
  EXPECT_NE(out.trace.find(", work finished: success"), std::string::npos) << out.trace;
  EXPECT_NE(out.trace.find(", evacuating hit"), std::string::npos) << out.trace;
  EXPECT_TRUE(anyStartsWith("HH: benchmark - HitHandler::doWork(microseconds) ")) << "timed";
}

// Every early exit: its trace, its log line, and that nothing later ran.
TEST_F(HitSequenceLive, EveryEarlyExitLeavesItsTraceAndTakesNoSlot) {
  // One way out of the sequence: the entry to call, the plan, state to break before the hit and
  // mend after it, and the text the trace must hold. A null line means that no log line is looked
  // for.
  struct Row {
    const char* what;
    const char* entry;
    Plan plan;
    std::function<void()> before;
    std::function<void()> after;
    const char* trace;
    const char* line;
  };
  Plan preinitFails;
  // Each of these plans refuses at a single hook, so the steps before it have all said yes and the
  // exit reached must be that hook's own.
  preinitFails.preinit = false;
  Plan noStackProcessing;
  noStackProcessing.processStack = false;
  Plan preprocessFails;
  preprocessFails.preprocess = false;
  Plan noKey;
  noKey.initKey = false;
  std::vector<Row> rows = {
      {"preinit",
       "direct",
       preinitFails,
       {},
       {},
       "exited (3): preinit failed",
       "HitHandler::work - preinit failed"},
      {"class loader binding", "direct", Plan(), [] { Zor::Classes::ClassLoader::_initialized = false; },
       [this] { ASSERT_TRUE(Zor::Classes::ClassLoader::initialize(ctx_.get())); },
       "exited (4): not fully loaded (Class loader classes not initialized)", nullptr},
      {"no stack", "direct", Plan(), [] { HitHandlerTestPeer::setMissingStack(true); },
       [] { HitHandlerTestPeer::setMissingStack(false); }, "exited (5): failed to get stack",
       "ERROR: HH: FALSE. Unable to retrieve stack trace."},
      {"stack not processed",
       "direct",
       noStackProcessing,
       {},
       {},
       ", exited (6): no need to process stack",
       nullptr},
      {"preprocessing", "direct", preprocessFails, {}, {}, ", exited (7): preprocess stack failed", nullptr},
      {"no user frame",
       "Outside.run",
       Plan(),
       {},
       {},
       "exited(9) no in filter frame found",
       "HitHandler::shouldProcess: FALSE. No in filter frame found."},
      {"class loader above the user frame",
       "viaLoader",
       Plan(),
       {},
       {},
       "info(4) class loader is present on the stack",
       nullptr},
      {"no request key", "direct", noKey, {}, {}, ", exited (9): failed to init request key", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Moves the mark to the end of what has been logged so far, so that the count below covers
    // this row's hit and not the same line from an earlier one.
    mark_ = app_.capture().texts().size();
    if (r.before) r.before();
    Outcome out = run(r.entry, r.plan);
    // Mends the broken state straight after the hit. Left as it was, an unbound class loader or a
    // missing stack would stop the following rows at exit 4 or 5 before they reached their own.
    if (r.after) r.after();
    EXPECT_FALSE(out.worked);
    // Looks for a part of the trace, not the whole, because the later exits are appended to what
    // the earlier steps have already written.
    EXPECT_NE(out.trace.find(r.trace), std::string::npos) << out.trace;
    if (r.line != nullptr) {
      EXPECT_EQ(count(r.line), 1);
    }
    EXPECT_EQ(out.doWorkCalls, 0);
    EXPECT_EQ(manager_.activeSlots(), 0);
  }
  // Checked once after all the rows: the fixture's counter is not reset between them, so a single
  // hit that had reached the request statistics would show here.
  EXPECT_EQ(requests_.updates, 0) << "no early exit reaches admission";
  // The two stack searches that find nothing stop at exit 8.
  Outcome outside = run("Outside.run");
  EXPECT_NE(outside.trace.find(", exited (8): process stack failed"), std::string::npos) << outside.trace;
}

// The agent's own work (the exclusive holder's thread) records no hit and
// never waits for itself.
TEST_F(HitSequenceLive, OnTheThreadThatHoldsTheHitLockExclusivelyTheHitStopsBeforeTheStack) {
  Outcome out;
  {
    // Taken on the test's own thread, which is also the thread the Java method and its native run
    // on. The hit thus meets a lock its own thread holds; waiting for it would never end.
    RecordingLock::Exclusive writer(recording_.getLock());
    out = run("direct");
  }
  EXPECT_FALSE(out.worked);
  EXPECT_NE(out.trace.find("exited (1): hit lock failed to acquire"), std::string::npos) << out.trace;
  EXPECT_EQ(out.trace.find("hit stack"), std::string::npos) << "the stack is not examined";
  // Read outside the block, after the writer has let go. A word other than 0 would mean that the
  // refused hit had left a share of the lock behind, and the next exclusive holder would wait for
  // it.
  EXPECT_EQ(recording_.getLock().word(), 0u) << "nothing held after the writer left";
  EXPECT_EQ(recording_.droppedHits(), 0) << "not a hit that waited in vain";
  EXPECT_TRUE(run("direct").worked) << "the lock is released on every way out";
  EXPECT_EQ(recording_.getLock().word(), 0u);
}

TEST_F(HitSequenceLive, TooDeepStacksLogOncePerThreadUntilAShallowOneAfterTwentySeconds) {
  // Set between the two depths used below: atDepth(40) goes over it and atDepth(3) stays well
  // under it even with the frames of the entry and the native added.
  switches_.maxStackDepth = 30;
  const std::string prefix = "ERROR: HH: FALSE. Stack is too deep to handle for thread (J: ";
  auto deepLines = [&] {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so this is a test for the
    // prefix. The rest of the line names the thread and is left out of the comparison.
    for (const std::string& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  Outcome deep = runAtDepth(40);
  EXPECT_FALSE(deep.worked);
  EXPECT_NE(deep.trace.find("exited (2): stack too deep"), std::string::npos) << deep.trace;
  EXPECT_EQ(deepLines(), 1);
  // The clock is the test's own and counts milliseconds. With the first line at 0 s, this deep
  // stack comes at 10 s.
  now_ += 10'000;
  runAtDepth(40);
  EXPECT_EQ(deepLines(), 1) << "silent within 20 s";
  // Now 15 s after the line. The shallow stack is handled as usual but is too early to re-arm the
  // warning, so the deep one after it stays silent.
  now_ += 5'000;
  EXPECT_TRUE(runAtDepth(3).worked) << "a shallow stack is handled";
  runAtDepth(40);
  EXPECT_EQ(deepLines(), 1) << "the shallow stack came within 20 s of the line: still silent";
  // Now 21 s after the line (10 + 5 + 6). The order matters: the shallow stack has to come first,
  // since it is what re-arms the warning for the deep one.
  now_ += 6'000;
  runAtDepth(3);
  runAtDepth(40);
  EXPECT_EQ(deepLines(), 2) << "a shallow stack more than 20 s after the line re-arms it";
}

TEST_F(HitSequenceLive, WithAllSlotsTakenTheHitIsRefusedAndItsCountAndFirstHitMarkReverted) {
  // Takes the manager's default number of slots, so that a hit which passes all the checks before
  // it still finds none. The pointers are kept because the slots have to be given back by hand.
  std::vector<ActiveV5Hit*> taken;
  for (int i = 0; i < HitManager::DEFAULT_MAX_SLOTS; ++i)
    taken.push_back(manager_.allocateActiveV5Hit(HitManager::DEFAULT_MAX_SLOTS));
  // Brings the process-wide count of the throttled warning to the start of
  // a thousand, whatever ran before in this process.
  while (!LogThrottler::shouldLog(NO_ENCODING_SLOT)) {
  }
  // The loop above ends on the call that is allowed to log, the first of a thousand. These 999 use
  // up the rest, so the refusal in the run below is again a first one and writes its line.
  for (int i = 0; i < 999; ++i) LogThrottler::shouldLog(NO_ENCODING_SLOT);
  Outcome out = run("direct");
  EXPECT_FALSE(out.worked);
  EXPECT_NE(out.trace.find(", exited (10): failed to init hit"), std::string::npos) << out.trace;
  EXPECT_NE(out.trace.find("failed acquiring encoder"), std::string::npos) << out.trace;
  // The warning's lines, and the count of refusals each tells.
  auto noEncoderLines = [this] {
    // Collects the number told in each warning line. stoll reads the digits after the prefix and
    // stops at the first other character, so the end of the line does no harm.
    std::vector<long long> told;
    const std::string prefix = std::string(kNoEncoder) + " (hits refused so far: ";
    for (const std::string& line : lines()) {
      if (line.rfind(prefix, 0) == 0) told.push_back(std::stoll(line.substr(prefix.size())));
    }
    return told;
  };
  // An ASSERT, since told[0] is read further down and needs this line to exist.
  ASSERT_EQ(noEncoderLines().size(), 1u);
  EXPECT_EQ(requests_.reverts, std::vector<bool>{true});
  EXPECT_EQ(requests_.familiarCalls, (std::vector<bool>{true, false})) << "the first-hit mark is undone";
  EXPECT_TRUE(requests_.familiarKeys.empty());
  EXPECT_FALSE(out.firstHit);
  EXPECT_EQ(out.doWorkCalls, 0);
  // The warning once per thousand refusals: the 1000th is silent, the
  // 1001st written.
  for (int i = 0; i < 998; ++i) LogThrottler::shouldLog(NO_ENCODING_SLOT);
  // The logged refusal was call 1 of its thousand and the 998 calls above bring the count to 999.
  // This run is call 1000 and stays silent; the next one is call 1001 and writes the second line.
  run("direct");
  EXPECT_EQ(noEncoderLines().size(), 1u);
  run("direct");
  const std::vector<long long> told = noEncoderLines();
  ASSERT_EQ(told.size(), 2u);
  // The 998 direct calls to the throttle were no refusals and do not count here. Only the two hits
  // did, so a line that told 5 is followed by one that tells 7.
  EXPECT_EQ(told[1], told[0] + 2) << "the silent refusal is counted too";
  for (ActiveV5Hit*& slot : taken) manager_.deleteAndFreeActiveV5Hit(slot);
  // With the slots given back, the same entry makes the same key. It can be a first hit only if
  // the refused ones took back their mark.
  Outcome again = run("direct");
  EXPECT_TRUE(again.worked);
  EXPECT_TRUE(again.firstHit) << "the next event of the key is again a first hit";
}

// Two hits of the key on other threads come while the first hit, refused for
// want of a slot, gives its count back, and find no slot either. Each must
// give its own count back: kept, two such counts used up the key's first two
// snapshots of the day, and with the first-hit mark undone the place had no
// hit and got none for hours (16 threads throwing at 500 places left dozens
// of places so).
TEST_F(HitSequenceLive, HitsOfAKeyRefusedForWantOfASlotWhileItsFirstGivesItsCountBackKeepNone) {
  std::vector<ActiveV5Hit*> taken;
  for (int i = 0; i < HitManager::DEFAULT_MAX_SLOTS; ++i)
    taken.push_back(manager_.allocateActiveV5Hit(HitManager::DEFAULT_MAX_SLOTS));
  bool othersRan = false;
  std::vector<Outcome> others;
  // The statistics call this while a count is being given back, so the two further hits start at
  // the moment when the first has no slot and has not finished undoing its work. They run nested,
  // on the same thread, which makes the order the same each time.
  requests_.afterRevert = [&] {
    if (othersRan) return;
    // Set before the nested runs, because each of them is refused too and gives its own count
    // back, which calls this hook again. Set afterwards, the hook would keep starting new hits
    // without end.
    othersRan = true;
    others.push_back(run("direct"));
    others.push_back(run("direct"));
  };
  Outcome first = run("direct");
  // Removed before going on, since it captures locals of this test and the last run below should
  // find no hook.
  requests_.afterRevert = nullptr;
  EXPECT_FALSE(first.worked);
  ASSERT_EQ(others.size(), 2u);
  for (const Outcome& other : others) EXPECT_FALSE(other.worked);
  // Three hits were admitted, the first and the two nested ones, and three counts came back, so
  // the key's count ends where it began.
  EXPECT_EQ(requests_.updates, 3);
  EXPECT_EQ(requests_.reverts, (std::vector<bool>{true, true, true}))
      << "each refused hit gave its count back";
  EXPECT_TRUE(requests_.familiarKeys.empty());
  for (ActiveV5Hit*& slot : taken) manager_.deleteAndFreeActiveV5Hit(slot);
  Outcome again = run("direct");
  EXPECT_TRUE(again.worked);
  EXPECT_TRUE(again.firstHit);
}

TEST_F(HitSequenceLive, ARefusedBudgetEndsTheHitWithoutASlot) {
  // The request statistics now turn down the request itself. This is asked before a slot is taken
  // and before the key is marked as seen, which the empty familiarCalls and the 0 active slots
  // below show.
  requests_.admit = false;
  Outcome out = run("direct");
  EXPECT_FALSE(out.worked);
  EXPECT_NE(out.trace.find("request handled too many times"), std::string::npos) << out.trace;
  EXPECT_NE(out.trace.find(", exited (10): failed to init hit"), std::string::npos);
  EXPECT_EQ(requests_.updates, 1);
  EXPECT_TRUE(requests_.familiarCalls.empty());
  EXPECT_EQ(manager_.activeSlots(), 0);
}

TEST_F(HitSequenceLive, WithOneHitPerRequestASecondEventOfAKeyIsRefusedAndReverted) {
  switches_.oneHitPerRequest = true;
  EXPECT_TRUE(run("direct").worked);
  // The first run has marked the key as seen, so this event is not a first hit. It is admitted and
  // counted before that is noticed, and so its count has to be given back.
  Outcome second = run("direct");
  EXPECT_FALSE(second.worked);
  EXPECT_NE(second.trace.find("only processing one hit per request and this is not the first hit"),
            std::string::npos)
      << second.trace;
  EXPECT_EQ(requests_.reverts, std::vector<bool>{true});
  EXPECT_EQ(manager_.activeSlots(), 0);
  switches_.oneHitPerRequest = false;
  // The key is still known from the first run, so this one also shows that being known is no
  // reason to refuse a hit when the setting is off.
  EXPECT_TRUE(run("direct").worked) << "without the setting a known key is recorded again";
}

TEST_F(HitSequenceLive, APendingHitKeepsItsSlotAndFailedOrUnpreparedHitsFreeIt) {
  Plan pending;
  pending.pending = true;
  ProbeHandler::pendingDeleted = 0;
  Outcome parked = run("direct", pending);
  EXPECT_TRUE(parked.worked);
  EXPECT_NE(parked.trace.find("suspend hit"), std::string::npos) << parked.trace;
  EXPECT_NE(parked.trace.find(", pending hit"), std::string::npos);
  EXPECT_EQ(manager_.activeSlots(), 1) << "the parked hit keeps its slot";
  // The lines after this look into the slot, so the test stops here if the thread has none.
  ASSERT_NE(threadSlot(), nullptr);
  EXPECT_NE(threadSlot()->pendingHitHandler, nullptr);
  EXPECT_EQ(requests_.addRequests, 0) << "a parked hit is not counted yet";
  // Freeing the slot by hand plays the part of whoever would finish the parked hit. It deletes the
  // handler kept in it, and it leaves no slot taken for the two cases that follow.
  manager_.deleteAndFreeActiveV5Hit(threadSlot());
  EXPECT_EQ(ProbeHandler::pendingDeleted.load(), 1);

  Plan failing;
  failing.doWork = false;
  Outcome failed = run("direct", failing);
  EXPECT_FALSE(failed.worked);
  EXPECT_NE(failed.trace.find(", work finished: failed"), std::string::npos);
  EXPECT_EQ(manager_.activeSlots(), 0);

  // doWork succeeds but leaves nothing to send: preparing fails.
  requests_.familiarKeys.clear();
  requests_.familiarCalls.clear();
  Plan unprepared;
  unprepared.dropRecordInDoWork = true;
  // The size is remembered instead of expecting 0, so the check says only that this hit added
  // nothing to the queue.
  const size_t queued = sender_.queueSize();
  Outcome out = run("direct", unprepared);
  EXPECT_TRUE(out.worked) << "doWork succeeded";
  EXPECT_NE(out.trace.find("failed (couldn't prepare for v5 evacuation)"), std::string::npos) << out.trace;
  EXPECT_NE(out.trace.find(", evacuation failed"), std::string::npos);
  EXPECT_EQ(manager_.activeSlots(), 0);
  EXPECT_EQ(sender_.queueSize(), queued);
  EXPECT_EQ(requests_.familiarCalls, (std::vector<bool>{true, false})) << "the first-hit mark is given back";
}

TEST_F(HitSequenceLive, AKeyWhoseClassBytesWereNeverKeptGetsNoChecksum) {
  // The key is completed in the after step because it needs the live handler. This is also where
  // the class checksum is looked up, and the one logged line names the class and method whose
  // bytes were not found.
  Outcome out = run("direct", Plan(), [](ProbeHandler& handler) { handler.makeCompleteRequestKey(); });
  EXPECT_FALSE(out.key.has_java_checksum());
  EXPECT_EQ(count("HitHandler::fillRequestKeyChecksum - no class bytes for ostrel/test/Hits::direct()V"), 1);
}

// The checksum a key took for its class is kept: the class store (absent
// here, so reading it would log the error above) is not asked again.
TEST_F(HitSequenceLive, AKeyTakesItsClassChecksumFromTheCacheWithoutReadingClassBytes) {
  JNIEnv* jni = jvmtest::env();
  jclass hits = jni->FindClass("ostrel/test/Hits");
  ASSERT_NE(hits, nullptr);
  Zor::Class cls(ctx_.get(), hits, true);
  int loaderIndex = 0;
  uint64_t nameHash = 0;
  {
    // The inner block holds the cache handle only as long as it takes to copy the loader index and
    // the name hash. Those two numbers are the whole key under which a checksum is kept.
    const ClassCacheHandle cache = readClassCache(cls);
    ASSERT_NE(cache.get(), nullptr);
    loaderIndex = cache.get()->loaderIndex;
    nameHash = cache.get()->nameHash;
  }
  ASSERT_TRUE(HitHandler::classChecksums().put(loaderIndex, nameHash, "kept-checksum"));
  // Taken before the hit so that the checks compare growth, not a total: no new line while the
  // checksum is kept, exactly one more once it is gone.
  const int before =
      count("HitHandler::fillRequestKeyChecksum - no class bytes for ostrel/test/Hits::direct()V");
  std::string checksum;
  run("direct", Plan(), [&checksum](ProbeHandler& handler) {
    // Completed and read through the handler here, since the Outcome's copy of the key was made
    // earlier.
    handler.makeCompleteRequestKey();
    checksum = handler.requestKey().java_checksum().class_checksum();
  });
  EXPECT_EQ(checksum, "kept-checksum");
  EXPECT_EQ(count("HitHandler::fillRequestKeyChecksum - no class bytes for ostrel/test/Hits::direct()V"),
            before);
  // The checksums are shared by the process. Emptying them makes the next lookup miss, and it also
  // keeps the made-up checksum from reaching other tests.
  HitHandler::classChecksums().clear();
  run("direct", Plan(), [](ProbeHandler& handler) { handler.makeCompleteRequestKey(); });
  EXPECT_EQ(count("HitHandler::fillRequestKeyChecksum - no class bytes for ostrel/test/Hits::direct()V"),
            before + 1)
      << "emptied, the cache sends the key to the class store again";
}

// The key's class checksum is the relevant frame's class's, whatever frames
// lie above or below it: each class keeps a checksum of its own here.
TEST_F(HitSequenceLive, AKeyTakesTheChecksumOfItsRelevantFramesClass) {
  JNIEnv* jni = jvmtest::env();
  const std::vector<std::string> classes = {"ostrel/test/Hits", "ostrel/test/Hits$Outside",
                                            "ostrel/test/Hits$Service", "ostrel/test/Hits$Worker"};
  for (const std::string& name : classes) {
    jclass found = jni->FindClass(name.c_str());
    ASSERT_NE(found, nullptr) << name;
    Zor::Class cls(ctx_.get(), found, true);
    const ClassCacheHandle cache = readClassCache(cls);
    ASSERT_NE(cache.get(), nullptr) << name;
    // The checksum stored for a class is the class's own name, so a wrong answer below tells at
    // once which frame's class was used by mistake.
    ASSERT_TRUE(HitHandler::classChecksums().put(cache.get()->loaderIndex, cache.get()->nameHash, name));
  }
  struct Row {
    const char* entry;
    const char* relevantClass;
  };
  const Row rows[] = {
      {"direct", "ostrel/test/Hits"},
      // Outside's twenty frames above are not in the filter.
      {"underOutside", "ostrel/test/Hits"},
      // The context is the static entry below; the relevant frame is the top one.
      {"weakEntry", "ostrel/test/Hits$Worker"},
  };
  for (const Row& row : rows) {
    std::string checksum;
    Outcome out = run(row.entry, Plan(), [&checksum](ProbeHandler& handler) {
      handler.makeCompleteRequestKey();
      checksum = handler.requestKey().java_checksum().class_checksum();
    });
    EXPECT_TRUE(out.worked) << row.entry << ": " << out.trace;
    EXPECT_EQ(checksum, row.relevantClass) << row.entry;
  }
  // Takes the made-up checksums out of the process-wide cache again; later tests that use these
  // classes would otherwise find them.
  HitHandler::classChecksums().clear();
}

// A hit reads the switches once, as its work starts: a change made while it
// runs reaches only the hits after it; the handler keeps its work's switches
// for what follows on the same event, and the next hit reads them anew.
TEST_F(HitSequenceLive, AHitKeepsTheSwitchesItsWorkStartedWith) {
  switches_.pendingHits = true;
  Plan plan;
  plan.pending = true;
  // Turns the switch off inside doWork, after the hit has read its switches but before it is
  // decided whether to park it. Reading them again at that point would send the hit instead of
  // parking it.
  plan.duringWork = [this] { switches_.pendingHits = false; };
  HitHandler::Switches afterWork;
  HitHandler::Switches beforeWork;
  ProbeHandler::pendingDeleted = 0;
  Outcome parked = run("direct", plan, [&](ProbeHandler& handler) {
    // Compares two readings made at the same moment, after the hit: workSwitches() is what the hit
    // started with and still has pendingHits on, while readSwitches() asks afresh. Despite its
    // name, beforeWork holds this fresh reading.
    afterWork = handler.workSwitches();
    beforeWork = wiring_.readSwitches();
  });
  EXPECT_TRUE(parked.worked);
  EXPECT_NE(parked.trace.find(", pending hit"), std::string::npos) << parked.trace;
  EXPECT_TRUE(afterWork.pendingHits);
  EXPECT_FALSE(beforeWork.pendingHits);
  ASSERT_NE(threadSlot(), nullptr);
  manager_.deleteAndFreeActiveV5Hit(threadSlot());
  EXPECT_EQ(ProbeHandler::pendingDeleted.load(), 1);

  // The same plan, still asking to be parked. The only thing that has changed is the switch, which
  // this hit reads as off, so it is evacuated and keeps no slot.
  Outcome next = run("direct", plan);
  EXPECT_TRUE(next.worked);
  EXPECT_EQ(next.trace.find(", pending hit"), std::string::npos) << next.trace;
  EXPECT_EQ(manager_.activeSlots(), 0);
}

// The lite stack hash over the thread's "iS$" pairs (frame index + 1, call
// site); outside experimental mode every method's frame index is -1, so a
// pair whose first int is 0 matches any relevant frame.
TEST_F(HitSequenceLive, TheLiteStackHashFollowsTheMatchedFramesAndFallsBackToTheBackupHash) {
  JNIEnv* jni = jvmtest::env();
  jclass threadClass = jni->FindClass("java/lang/Thread");
  jmethodID currentThread = jni->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
  jobject current = jni->CallStaticObjectMethod(threadClass, currentThread);
  ASSERT_FALSE(jni->ExceptionCheck());
  jfieldID isField = jni->GetFieldID(threadClass, "iS$", "[I");
  jfieldID spField = jni->GetFieldID(threadClass, "iSP$", "I");
  jfieldID shField = jni->GetFieldID(threadClass, "sh$", "J");
  ASSERT_TRUE(isField != nullptr && spField != nullptr && shField != nullptr);
  // These fields belong to the thread the tests run on, which lives on after this one. Their
  // values are kept so that they can be put back at the end.
  jobject savedArray = jni->GetObjectField(current, isField);
  const jint savedSp = jni->GetIntField(current, spField);
  const jlong savedSh = jni->GetLongField(current, shField);
  jintArray pairs = jni->NewIntArray(8);
  // Bottom to top: weakEntry, Service.handle, Worker.work.
  const jint values[] = {0, 11, 0, 22, 0, 33, 0, 0};
  jni->SetIntArrayRegion(pairs, 0, 8, values);
  jni->SetObjectField(current, isField, pairs);
  // The backup hash, a number easy to tell from a computed one. The key must carry it when no pair
  // matches a frame.
  jni->SetLongField(current, shField, 4242);
  switches_.engineOn = true;

  // h folds the frames from the top: (h << 7) ^ (h >> 57) ^ ((v << 6) | n | (c << 38)).
  auto fold = [](const std::vector<std::pair<uint32_t, long long>>& frames) {
    int64_t h = 0;
    long long n = 0;
    for (const auto& f : frames) {
      // For each frame this packs the call site from bit 6 up, the frame's position in the low
      // bits and the context hash from bit 38 up, of which the low 26 bits survive. Call site 33
      // at position 0 gives 33 << 6 = 2112, and call site 22 at position 1 gives 1409, before the
      // context hash is added.
      const uint64_t mixed = (static_cast<uint64_t>(f.first) << 6) | static_cast<uint64_t>(n) |
                             (static_cast<uint64_t>(f.second) << 38);
      // The left shift is made on the unsigned value, where bits pushed out at the top are simply
      // lost. The right shift is made on the signed one and copies the sign, so a negative h mixes
      // in ones at the top; an unsigned shift there would give another hash.
      h = static_cast<int64_t>((static_cast<uint64_t>(h) << 7) ^ static_cast<uint64_t>(h >> 57) ^ mixed);
      ++n;
    }
    return h;
  };
  const long long work = contextHashOf("ostrel/test/Hits$Worker.work()V");
  const long long handle = contextHashOf("ostrel/test/Hits$Service.handle()V");
  const long long entry = contextHashOf("ostrel/test/Hits.weakEntry()V");
  struct Row {
    int dedup;
    jint sp;
    int64_t expected;
  };
  // An sp of 6 means six ints in use, three pairs, read from the top: 33, 22, 11. A dedup of 2
  // keeps the two top frames, and 0 sets no limit. With an sp of 0 there is no pair to match, and
  // the hash falls back to 4242.
  const Row rows[] = {
      {0, 6, fold({{33, work}, {22, handle}, {11, entry}})},
      {2, 6, fold({{33, work}, {22, handle}})},
      {0, 0, 4242},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "dedup " << r.dedup << " sp " << r.sp);
    mark_ = app_.capture().texts().size();
    switches_.dedupStack = r.dedup;
    jni->SetIntField(current, spField, r.sp);
    Outcome out = run("weakEntry");
    EXPECT_TRUE(out.worked) << out.trace;
    EXPECT_EQ(out.key.stack_hash(), r.expected);
    EXPECT_EQ(
        count("HitHandler: Failed to calculate context-based stack hash. Backup method is used (reason: "
              "couldn't match frames)."),
        r.expected == 4242 ? 1 : 0);
  }
  // Puts the thread's own values back, so that later hits on this thread do not hash against the
  // pairs made up here.
  jni->SetObjectField(current, isField, savedArray);
  jni->SetIntField(current, spField, savedSp);
  jni->SetLongField(current, shField, savedSh);
  jni->DeleteLocalRef(pairs);
  jni->DeleteLocalRef(current);
}

// ---- Contexts ----

TEST_F(HitSequenceLive, TheOutermostStrongContextWinsOverAnOuterWeakOne) {
  // weakEntry (static) -> Service.handle -> Worker.work -> hit.
  Outcome out = run("weakEntry");
  EXPECT_TRUE(out.worked);
  // The frames are hit() at 0, Worker.work at 1, Service.handle at 2 and weakEntry at 3. Both
  // methods in the middle are strong contexts and the outer one, frame 2, is taken; the static
  // entry lies further out but is only weak.
  EXPECT_EQ(out.contextHash, contextHashOf("ostrel/test/Hits$Service.handle()V"));
  EXPECT_EQ(out.contextFrameIndex, 2);
  EXPECT_EQ(out.firstUserFrame, 1) << "the location stays the innermost user frame";
  EXPECT_EQ(out.baseFrameIndex, 3);
}

TEST_F(HitSequenceLive, AWeakContextNotDeprioritizedBeatsADeprioritizedStrongOne) {
  TestEntryPoints entryPoints;
  entryPoints.deprioritized = "ostrel/test/Hits$Deprioritized";
  wiring_.entryPoints = &entryPoints;
  Outcome out = run("weakOverDeprioritized");
  EXPECT_TRUE(out.worked);
  // The frames are hit() at 0, Deprioritized.handle at 1 and the static entry at 2. The handle
  // method would win as a strong context, but its class is deprioritized, so the weak one below it
  // is taken.
  EXPECT_EQ(out.contextHash, contextHashOf("ostrel/test/Hits.weakOverDeprioritized()V"));
  EXPECT_EQ(out.contextFrameIndex, 2);
  // Without entry points the strong context is taken again (answers are
  // cached per method, not per pass).
  wiring_.entryPoints = nullptr;
  Outcome plain = run("weakOverDeprioritized");
  EXPECT_EQ(plain.contextHash, contextHashOf("ostrel/test/Hits$Deprioritized.handle()V"));
  EXPECT_EQ(plain.contextFrameIndex, 1);
}

// Frames above the relevant one are native or not user code, so the strong
// passes leave them unjudged; the context found is the full search's.
TEST_F(HitSequenceLive, TheStrongPassesStopAtTheRelevantFrameAndFindTheSameContext) {
  const std::string user = "ostrel/test/HitsContext";
  JNIEnv* jni = jvmtest::env();
  jclass nativeService = jni->FindClass((user + "$NativeService").c_str());
  ASSERT_NE(nativeService, nullptr);
  // The JNI struct has non-const char pointers for the name and signature, hence the casts.
  // HitsContext's native method is bound to the same function as the fixture's own, so it too runs
  // whatever hitBody points to.
  JNINativeMethod native{const_cast<char*>("hit"), const_cast<char*>("()V"),
                         reinterpret_cast<void*>(&hitslive::nativeHit)};
  ASSERT_EQ(jni->RegisterNatives(nativeService, &native, 1), JNI_OK);
  jni->DeleteLocalRef(nativeService);
  // The class reference returned here is a local one that the caller deletes. A method that is not
  // found is reported with EXPECT because the function returns a value, which an ASSERT does not
  // allow, and the callers check the id for null.
  auto staticMethod = [&](const std::string& cls, const char* name) {
    jclass owner = jni->FindClass(cls.c_str());
    jmethodID id = owner != nullptr ? jni->GetStaticMethodID(owner, name, "()V") : nullptr;
    EXPECT_NE(id, nullptr) << cls << "." << name;
    return std::make_pair(owner, id);
  };
  // The strong mark in a method's cache: 0 undecided (or no cache yet), -1
  // judged not strong.
  auto strongMark = [&](const std::string& cls, const char* name) -> long long {
    auto [owner, id] = staticMethod(cls, name);
    // Starts at a value that no row expects. If the method cannot be found, the comparison fails
    // instead of passing as 0, undecided, or -1, judged not strong.
    long long mark = 1;
    if (id != nullptr) {
      Zor::Method method(ctx_.get(), id);
      MethodCache::Handle cache(method.constStorage());
      mark = cache == Zor::Null ? 0 : cache->contextHash();
    }
    if (owner != nullptr) jni->DeleteLocalRef(owner);
    return mark;
  };
  TestEntryPoints entryPoints;
  entryPoints.deprioritized = user + "$Deprioritized";
  struct Row {
    const char* entryClass;  // after HitsContext
    const char* entry;
    bool deprioritize;
    const char* context;  // after HitsContext
    int contextFrame;
    int firstUserFrame;
    // A method of the stack and the strong mark it has after the hit.
    const char* markClass;  // a full name
    const char* markMethod;
    long long mark;
  };
  const Row rows[] = {
      // NativeHit.hit, ContextLibrary.relay, throughLibrary: the library frame
      // above the user frame is never judged; the user frame is a weak context.
      {"", "throughLibrary", false, ".throughLibrary()V", 2, 2, "ostrel/test/ContextLibrary", "relay", 0},
      // hit, Worker.work, ContextLibrary.toWorker, libraryToWorker: the
      // relevant frame itself is the only strong context; the library frame
      // below it is judged.
      {"", "libraryToWorker", false, "$Worker.work()V", 1, 1, "ostrel/test/ContextLibrary", "toWorker", -1},
      // hit, Worker.work, Service.handle, ContextLibrary.toService,
      // libraryToService: the outermost strong context below the relevant
      // frame.
      {"", "libraryToService", false, "$Service.handle()V", 2, 1, "ostrel/test/ContextLibrary", "toService",
       -1},
      // NativeService.hit (native, user code), Deprioritized.viaNative: with
      // the only frame at or below the relevant one deprioritized, the weak
      // pass takes the native frame above it, whose strong mark is decided
      // as the full search would have left it.
      {"$Deprioritized", "viaNative", true, "$NativeService.hit()V", 0, 1,
       "ostrel/test/HitsContext$NativeService", "hit", -1},
  };
  for (const Row& r : rows) {
    Outcome out;
    // The body is written out here because run() calls entries of the Hits class, while these rows
    // start in HitsContext and its nested classes.
    std::function<void(JNIEnv*)> body = [&](JNIEnv* env) {
      Zor::Context ctx(env);
      Zor::Thread thread(&ctx);
      DiagLogger trace(0, new std::stringstream());
      ProbeHandler handler(wiring_, thread, trace, Plan(), out);
      out.worked = handler.work();
      out.firstUserFrame = handler.firstUserFrame();
      out.contextFrameIndex = handler.contextFrameIndex();
      out.contextHash = handler.contextHash();
    };
    wiring_.entryPoints = r.deprioritize ? &entryPoints : nullptr;
    auto [owner, id] = staticMethod(user + r.entryClass, r.entry);
    if (id != nullptr) {
      hitslive::hitBody = &body;
      jni->CallStaticVoidMethod(owner, id);
      hitslive::hitBody = nullptr;
      EXPECT_FALSE(jni->ExceptionCheck());
    }
    if (owner != nullptr) jni->DeleteLocalRef(owner);
    wiring_.entryPoints = nullptr;
    EXPECT_TRUE(out.worked) << r.entry;
    EXPECT_EQ(out.contextHash, contextHashOf(user + r.context)) << r.entry;
    EXPECT_EQ(out.contextFrameIndex, r.contextFrame) << r.entry;
    EXPECT_EQ(out.firstUserFrame, r.firstUserFrame) << r.entry;
    // Read after the hit, since the mark tells what the context search did on the way: 0 for a
    // frame it passed over, -1 for one it judged and turned down.
    EXPECT_EQ(strongMark(r.markClass, r.markMethod), r.mark) << r.entry << ": " << r.markMethod;
  }
}

TEST_F(HitSequenceLive, StaticAndPrivateMethodsAreOnlyWeakContextsAndHashesMatchTheClassFileHalf) {
  JNIEnv* jni = jvmtest::env();
  struct Row {
    const char* cls;
    const char* name;
    bool isStatic;
    bool strong;
    RUD::u2 classFlags;
    RUD::u2 methodFlags;
  };
  const Row rows[] = {
      {"ostrel/test/Hits", "privateEntry", true, false,
       RUD::ClassModifiers::Public | RUD::ClassModifiers::Final,
       RUD::MethodModifiers::Private | RUD::MethodModifiers::Static},
      {"ostrel/test/Hits", "weakEntry", true, false, RUD::ClassModifiers::Public | RUD::ClassModifiers::Final,
       RUD::MethodModifiers::Public | RUD::MethodModifiers::Static},
      {"ostrel/test/Hits$Service", "handle", false, true, RUD::ClassModifiers::Public,
       RUD::MethodModifiers::Public},
  };
  UniversalHashCallback universal;
  // Registered for the class-file half further down, which works without a live method. The VM
  // keeps a pointer to a local of this test, so it is taken out again after the loop.
  Zor::VM::Instance::inst()->registerHashCallback(&universal);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cls) + "." + r.name);
    jclass cls = jni->FindClass(r.cls);
    ASSERT_NE(cls, nullptr);
    jmethodID id =
        r.isStatic ? jni->GetStaticMethodID(cls, r.name, "()V") : jni->GetMethodID(cls, r.name, "()V");
    ASSERT_NE(id, nullptr);
    Zor::Method method(ctx_.get(), id);
    long long strong = 0;
    long long weak = 0;
    EXPECT_EQ(ContextCalculator::isPotentialContext(method, strong), r.strong);
    // Holds for the strong method as well: each row's method can serve as a weak context, and the
    // weak hash is made from the same text whether or not the method is also strong.
    EXPECT_TRUE(ContextCalculator::isWeakContext(method, weak));
    const long long expected = contextHashOf(std::string(r.cls) + "." + r.name + "()V");
    EXPECT_EQ(weak, expected);
    // Starts as the opposite of the expected answer, so the check below fails if the call leaves
    // it untouched.
    bool isStrong = !r.strong;
    long long hash = 0;
    EXPECT_TRUE(ContextCalculator::getContextHashAndType(method, hash, isStrong));
    EXPECT_EQ(isStrong, r.strong);
    // The class-file half of the same method keeps the low 32 bits.
    RUD::Class model(52, r.cls, RUD::ClassModifiers(r.classFlags));
    model.extends("java/lang/Object");
    RUD::Method* m = model.methods.adder(r.name, "()V", RUD::MethodModifiers(r.methodFlags));
    const ContextDescriptor descriptor = ContextCalculator::getContextHash(*m);
    // Narrowed through the unsigned type to keep the low 32 bits as they are and read them as a
    // signed number. A hash ending in 0x80000001, for example, becomes -2147483647.
    EXPECT_EQ(descriptor.contextHash(), static_cast<int32_t>(static_cast<uint32_t>(expected)));
    jni->DeleteLocalRef(cls);
  }
  Zor::VM::Instance::inst()->registerHashCallback(nullptr);
}

TEST_F(HitSequenceLive, EachContextIsPushedOnceAndAWeakOneReachesTheJavaSideWithItsWeakHash) {
  JNIEnv* jni = jvmtest::env();
  jmethodID id = jni->GetStaticMethodID(hits_, "privateEntry", "()V");
  ASSERT_NE(id, nullptr);
  Zor::Method method(ctx_.get(), id);
  long long weak = 0;
  // These two checks set the stage: the method has to be a weak context and not a strong one, or
  // the "false" expected from the Java side below would prove nothing.
  ASSERT_TRUE(ContextCalculator::isWeakContext(method, weak));
  long long strong = 0;
  ASSERT_FALSE(ContextCalculator::isPotentialContext(method, strong));

  contextsOn_ = false;
  contexts_.addContext(weak, method);
  EXPECT_EQ(contexts_.contextCount(), 0) << "switched off: nothing recorded";
  contextsOn_ = true;
  // The same method three times with the same hash. The first call records it and the other two
  // find it there.
  for (int i = 0; i < 3; ++i) contexts_.addContext(weak, method);
  EXPECT_EQ(contexts_.contextCount(), 1);

  Zor::Class cls(ctx_.get(), hits_, false);
  Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
  ASSERT_NE(cache, Zor::Null);
  // Other tests' hits may have listed other methods of Hits.
  int listed = 0;
  // The context methods of a class form a chain through the method caches. It ends either at null
  // or at the marker that invalid() returns, and the marker is not a real entry, so it must not be
  // followed.
  for (MethodCache* m = cache->contextMethods.load(); m != nullptr && m != MethodCache::invalid();
       m = m->nextContextMethod.load()) {
    listed += std::string(m->name()) == "privateEntry" ? 1 : 0;
  }
  EXPECT_EQ(listed, 1) << "one push per context hash";

  // The Java side's rewrite of context methods (kind 8) is replaced by one
  // that records what reached it through the CMI input.
  using runtime_test_passes::ContextPassRecord;
  ContextPassRecord::reset();
  // installPass hands back the pass that was there before. It is shared by the process, so it is
  // kept and put back once both classes have been rewritten.
  const RunTimeClassPass::Pass builtIn =
      RunTimeClassPass::installPass(RunTimeClassPass::CONTEXT_KIND, &ContextPassRecord::pass);
  std::vector<unsigned char> hitsClass = probe_class_files::read("ostrel/test/Hits");
  ASSERT_FALSE(hitsClass.empty());
  {
    Zor::ClassBytes bytes(ctx_.get(), static_cast<int>(hitsClass.size()), hitsClass.data(), nullptr, nullptr);
    ScopedInstrumentation scope(cls, cache.get(), 2);
    contexts_.instrumentClass(cls, bytes, scope);
  }
  EXPECT_EQ(ContextPassRecord::kind, -1) << "a class without the context state is left alone";
  // The same bytes and the same scope as before; the only difference is this state. It shows that
  // the state, and not the presence of listed methods, decides whether the pass runs.
  cache->setState(ClassStates::AgentContext);
  {
    Zor::ClassBytes bytes(ctx_.get(), static_cast<int>(hitsClass.size()), hitsClass.data(), nullptr, nullptr);
    ScopedInstrumentation scope(cls, cache.get(), 2);
    contexts_.instrumentClass(cls, bytes, scope);
  }
  // The cache belongs to the loaded class, which other tests also use, so the state is taken off
  // again as soon as the rewrite is done.
  cache->clearState(ClassStates::AgentContext);
  EXPECT_EQ(ContextPassRecord::kind, RunTimeClassPass::CONTEXT_KIND);
  EXPECT_EQ(ContextPassRecord::flag, contexts_.contextDebugging());
  std::vector<std::string> seen;
  for (const std::string& text : ContextPassRecord::seen) {
    // Keeps only this method's entries, since hits in other tests may have listed further methods
    // of the same class.
    if (text.rfind("privateEntry", 0) == 0) seen.push_back(text);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"privateEntry()V|" + std::to_string(weak) + "|false"});

  // A strong context goes with its strong hash and true.
  jclass serviceClass = jni->FindClass("ostrel/test/Hits$Service");
  ASSERT_NE(serviceClass, nullptr);
  Zor::Method handle(ctx_.get(), jni->GetMethodID(serviceClass, "handle", "()V"));
  long long strongHash = 0;
  ASSERT_TRUE(ContextCalculator::isPotentialContext(handle, strongHash));
  contexts_.addContext(strongHash, handle);
  Zor::Class service(ctx_.get(), serviceClass, false);
  Zor::TypedStorage<ClassCache, Zor::Class, false> serviceCache(service.storage());
  ASSERT_NE(serviceCache, Zor::Null);
  // Forgets what the pass recorded for Hits, so that the comparison at the end can be made with
  // the whole list.
  ContextPassRecord::reset();
  std::vector<unsigned char> serviceBytes = probe_class_files::read("ostrel/test/Hits$Service");
  serviceCache->setState(ClassStates::AgentContext);
  {
    Zor::ClassBytes bytes(ctx_.get(), static_cast<int>(serviceBytes.size()), serviceBytes.data(), nullptr,
                          nullptr);
    ScopedInstrumentation scope(service, serviceCache.get(), 2);
    contexts_.instrumentClass(service, bytes, scope);
  }
  serviceCache->clearState(ClassStates::AgentContext);
  RunTimeClassPass::installPass(RunTimeClassPass::CONTEXT_KIND, builtIn);
  EXPECT_EQ(ContextPassRecord::seen,
            std::vector<std::string>{"handle()V|" + std::to_string(strongHash) + "|true"});
  jni->DeleteLocalRef(serviceClass);
}

// ---- Frame header ----

TEST_F(HitSequenceLive, AFrameHeaderCarriesTheCachedHashesAndMinusOneInsideInsertedCode) {
  JNIEnv* jni = jvmtest::env();
  jmethodID id = jni->GetStaticMethodID(hits_, "atDepth", "(I)V");
  ASSERT_NE(id, nullptr);
  Zor::Method method(ctx_.get(), id);
  MethodCache::Handle cache(method.storage());
  ASSERT_NE(cache, Zor::Null);
  // Instructions 0..2 of the running code are inserted.
  const uint16_t segments[] = {1, 0, 3};
  cache->setInstrumentationSegments(segments);
  // A frame made by hand at code position 0, which lies in the inserted range, so no Java call is
  // needed. The calculator has no original instruction to name for it.
  Zor::StackFrame inserted(ctx_.get(), nullptr, 0, Zor::ExFrameInfo(id, 0));
  FrameHeader header{};
  // Set to 99 so that the -1 checked below must have been written by the call.
  int index = 99;
  ASSERT_TRUE(HitHandlerHelper::readFrameHeader(inserted, &header, 7, &index, "XH", false,
                                                wiring_.locationCalculator()));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(header.value, 7);
  EXPECT_EQ(header.reserved, 0) << "not written";
  // The hashes are compared with what the class and method caches hold, as unsigned numbers, since
  // the header stores the same bits in signed fields.
  EXPECT_EQ(static_cast<uint64_t>(header.classHash), ClassCache::hashName(kHits));
  EXPECT_EQ(static_cast<uint64_t>(header.methodNameHash), cache->nameHash());
  EXPECT_EQ(static_cast<uint64_t>(header.methodDescHash), cache->descHash());
  // Set back to 99, because the first call left -1 here and the second check would pass even if
  // nothing were written.
  index = 99;
  ASSERT_TRUE(HitHandlerHelper::readFrameHeader(inserted, &header, 7, &index, "XH", true,
                                                wiring_.locationCalculator()));
  EXPECT_EQ(index, -1) << "skipped";
}

TEST_F(HitSequenceLive, AClassWithoutStorageGivesNoFrameHeaderAndNoHit) {
  JNIEnv* jni = jvmtest::env();
  jclass noStorage = jni->FindClass("ostrel/test/Hits$NoStorage");
  ASSERT_NE(noStorage, nullptr);
  jmethodID id = jni->GetStaticMethodID(noStorage, "run", "()V");
  ASSERT_NE(id, nullptr);
  Zor::StackFrame frame(ctx_.get(), nullptr, 0, Zor::ExFrameInfo(id, 0));
  FrameHeader header{};
  // A number that the call would not be expected to give, so that finding it unchanged shows the
  // failure left the caller's value alone.
  int index = 5;
  EXPECT_FALSE(HitHandlerHelper::readFrameHeader(frame, &header, 1, &index, "XH", false,
                                                 wiring_.locationCalculator()));
  // The "XH" in the line is the text passed to the call above, so the message names the caller
  // that met the problem.
  EXPECT_EQ(count("ERROR: XH: Unable to retrieve class storage for frame."), 1);
  EXPECT_EQ(index, 5) << "nothing written";

  // The same class met by a whole hit: the stack search cannot get its storage, and the sequence
  // ends at exit 8, before any work is done.
  Outcome out = run("NoStorage.run");
  EXPECT_FALSE(out.worked);
  EXPECT_NE(out.trace.find("error(5) failed getting storage of Lostrel/test/Hits$NoStorage;"),
            std::string::npos)
      << out.trace;
  EXPECT_NE(out.trace.find(", exited (8): process stack failed"), std::string::npos);
}

}  // namespace

// The JVM snapshot of a finished hit is filled through the wiring, on the
// hit's own thread and context; while its switch is off the hook is never
// called.
TEST_F(HitSequenceLive, TheJvmSnapshotIsFilledOnTheHitsThreadWhileItsSwitchIsOn) {
  int calls = 0;
  JNIEnv* filledOn = nullptr;
  wiring_.zazovizo = [&](Zor::Context* ctx, ZazovizoProto::PZazovizoSnapshot* snapshot) {
    ++calls;
    // Notes which JNI env the hook was given. An env belongs to one thread, so comparing it with
    // the test's own shows on which thread the snapshot was filled.
    filledOn = ctx != nullptr ? ctx->jni() : nullptr;
    EXPECT_NE(snapshot, nullptr);
  };
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    // Reset for each pass. Without this, the pass with the switch off would still show the call
    // and the env of the pass before it.
    calls = 0;
    filledOn = nullptr;
    switches_.zazovizo = on;
    Outcome out = run("direct");
    EXPECT_TRUE(out.worked) << out.trace;
    EXPECT_EQ(calls, on ? 1 : 0);
    // The hit is made on this thread, inside its native.
    EXPECT_EQ(filledOn, on ? jvmtest::env() : nullptr);
  }
  switches_.zazovizo = false;
  // The hook captures locals of this test by reference, so it is removed before they go out of
  // scope.
  wiring_.zazovizo = nullptr;
}
