// The exception events in a live JVM, with the application's own hit
// capture behind them: the gates of a thrown exception in their order, the
// Throwable's bookkeeping fields, the thread's hit hash key, the hit parked
// on the thread, and the catch handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "JvmTest.h"
#include "app/AgentApp.h"
#include "app/events/AgentCallbacks.h"
#include "app/events/ExceptionEvents.h"
#include "config/AgentSettings.h"
#include "config/EnvPaths.h"
#include "core/LockHolder.h"
#include "core/MirvaneThreadLocalStorage.h"
#include "hits/ActiveV5Hit.h"
#include "hits/ExceptionHandler.h"
#include "hits/HitHandler.h"
#include "hits/HitManager.h"
#include "hits/PendingHitHandler.h"
#include "hits/RecordingStateManager.h"
#include "jvm/Context.h"
#include "jvm/Events.h"
#include "jvm/Handles.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/DiagServices.h"
#include "jvm/classes/DiagVerboseLogger.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/LogCapture.h"
#include "protocol/messages/Agent.pb.h"
#include "stats/FilterManager.h"
#include "stats/FilterSettings.h"

namespace C = Zor::Classes;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

bool captureEngineOn = false;

bool captureEngine() {
  return captureEngineOn;
}

// A hit parked on the thread until its catch site is known: records the
// sites it is given and its own end, keeps waiting, and throws when told;
// says it is carried on by a throw when told.
class ParkedHit : public PendingHitHandler {
 public:
  struct Record {
    std::vector<std::string> sites;
    int ended = 0;
    bool failUpdate = false;
    bool carriedOn = false;
  };
  explicit ParkedHit(Record& record)
      : PendingHitHandler(Key::PRequestKeyV5(), false, 0, nullptr), record_(record) {}
  ~ParkedHit() override { ++record_.ended; }
  void update(Zor::Thread&, const long long* site, bool& userFrameBelow) override {
    if (record_.failUpdate) throw std::runtime_error("no site");
    auto* frame = reinterpret_cast<Zor::StackFrame*>(const_cast<long long*>(site));
    const char* name = frame->isEmpty() ? nullptr : frame->method().name();
    record_.sites.push_back(frame->isEmpty() ? "empty" : std::string(name != nullptr ? name : "?"));
    userFrameBelow = false;
  }
  int fixPendingHit(Zor::Context*, bool, const HitHandler::Wiring&, const HitHandler::Switches&) override {
    return KEEP_WAITING;
  }
  bool carriedOnBy(Zor::Thread&, Zor::Object&) override { return record_.carriedOn; }

 private:
  Record& record_;
};

// Passes every line on, and throws for the one it was given: a failure in
// the middle of the hit steps.
class FailingChannel : public Poco::Channel {
 public:
  explicit FailingChannel(Poco::AutoPtr<CaptureChannel> next) : next_(std::move(next)) {}
  void log(const Poco::Message& message) override {
    if (!failOn.empty() && message.getText().find(failOn) != std::string::npos) {
      throw std::runtime_error("log refused");
    }
    next_->log(message);
  }
  std::string failOn;

 private:
  Poco::AutoPtr<CaptureChannel> next_;
};

// One application, enabled and past its boot period, with filters in place
// and verbose diagnostics on; the current Java thread, an empty frame and
// fresh exceptions.
struct Scene {
  Scene() : ctx(jvmtest::env()), thread(&ctx), empty(&ctx, nullptr, -1, Zor::ExFrameInfo()) {
    captureEngineOn = false;
    AgentSettingsServices::rozEnabled = &captureEngine;
    char pattern[] = "/tmp/ostrel-exception-events-XXXXXX";
    folder = mkdtemp(pattern);
    diagFolder() = folder;
    app.reset(new AgentApp());
    // The application's own verbose diagnostics, switched on into the folder.
    DiagServices::loggingDir = [] { return diagFolder(); };
    DiagServices::verboseDiag = [] { return true; };
    EXPECT_TRUE(app->diagVerboseLogger().init());
    filters(true);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
    logger.setChannel(channel);
    Zor::VM::Instance::inst()->registerLogCallback(AgentCallbacks::instance());
    EXPECT_TRUE(C::Thread::initialize(&ctx));
    EXPECT_TRUE(C::Throwable::initialize(&ctx));
    // The classification reads the bindings of the exception kinds, which
    // only a bound application would have made.
    EXPECT_TRUE(C::RuntimeException::initialize(&ctx));
    EXPECT_TRUE(C::Exception::initialize(&ctx));
    EXPECT_TRUE(C::Error::initialize(&ctx));
    EXPECT_TRUE(C::AssertionError::initialize(&ctx));
    ExceptionHandler::initExceptionTypes(&ctx);
    app->setState(AgentState::Enabled);
    app->bootModeFinished(true);
  }
  ~Scene() {
    dropParkedHit();
    Zor::VM::Instance::inst()->registerLogCallback(nullptr);
    logger.setChannel(nullptr);
    AgentApp::app.store(nullptr);
    ApplicationServices::app.store(nullptr);
    app.reset();
    DiagServices::diagVerboseLogger = savedLogger;
    DiagServices::verboseDiag = savedVerbose;
    DiagServices::loggingDir = savedDir;
    std::filesystem::remove_all(folder);
    AgentSettingsServices::rozEnabled = savedRozEnabled;
  }
  static std::string& diagFolder() {
    static std::string value;
    return value;
  }

  // Filters of the application's filter manager, or none.
  void filters(bool on) {
    std::unique_ptr<FilterSettings> settings;
    if (on) settings.reset(new FilterSettings(filterEnv, Agent::PFilterSettings(), 0));
    app->filterManager().useSettingsForTests(std::move(settings));
  }
  // A hit parked on this thread, as the hit steps leave one whose catch
  // site is not known yet.
  void parkHit() {
    HitManager& hits = app->hitManager();
    ActiveV5Hit* slot = hits.allocateActiveV5Hit(HitManager::DEFAULT_MAX_SLOTS);
    ASSERT_NE(slot, nullptr);
    slot->details.init();
    slot->pendingHitHandler = new ParkedHit(parked);
    ASSERT_TRUE(hits.keepTrackOfPendingActiveV5Hit(slot));
    MirvaneThreadLocalStorage::initThread()->_activeV5Hit = slot;
  }
  void dropParkedHit() {
    MirvaneThreadLocalStorage* storage = MirvaneThreadLocalStorage::initThread();
    if (storage->_activeV5Hit != nullptr) app->hitManager().deleteAndFreeActiveV5Hit(storage->_activeV5Hit);
    storage->_activeV5Hit = nullptr;
  }
  bool processingMark() { return MirvaneThreadLocalStorage::initThread()->_processingException; }

  // A new exception of `className` (a no-argument constructor), owned by
  // the handle.
  std::unique_ptr<Zor::Object> newObject(const char* className = "java/lang/RuntimeException") {
    JNIEnv* jni = ctx.jni();
    jclass cls = jni->FindClass(className);
    jobject object = jni->NewObject(cls, jni->GetMethodID(cls, "<init>", "()V"));
    jni->DeleteLocalRef(cls);
    return std::unique_ptr<Zor::Object>(new Zor::Object(&ctx, object, true));
  }
  void thrown(Zor::Object& exception) {
    skipLines();
    AgentCallbacks::instance()->onExceptionThrown(thread, empty, empty, exception);
  }
  void caught(Zor::Object& exception) {
    skipLines();
    AgentCallbacks::instance()->onExceptionCatcherEnter(thread, empty, empty, exception);
  }
  // The diagnostic entries written since the last event.
  std::string lines() {
    app->diagVerboseLogger().flush();
    std::ifstream in(app->diagVerboseLogger().logsPath());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > seen ? all.substr(seen) : std::string();
  }
  void skipLines() {
    app->diagVerboseLogger().flush();
    seen = std::filesystem::file_size(app->diagVerboseLogger().logsPath());
  }
  long long thrownCount() {
    long long total = 0;
    app->hitManager().exceptionThrownCount(&total, nullptr);
    return total;
  }
  size_t logCount(const std::string& part) const {
    size_t n = 0;
    for (const std::string& text : capture->texts()) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  jlong hitHashKey() { return C::Thread(thread).hitHashKey().get(); }

  bool (*savedRozEnabled)() = AgentSettingsServices::rozEnabled;
  DiagVerboseLogger& (*savedLogger)() = DiagServices::diagVerboseLogger;
  bool (*savedVerbose)() = DiagServices::verboseDiag;
  std::string (*savedDir)() = DiagServices::loggingDir;
  std::string folder;
  EnvPaths filterEnv{"backend", "/nonexistent/ostrel-exception-events", false};
  size_t seen = 0;
  Zor::Context ctx;
  Zor::Thread thread;
  Zor::StackFrame empty;
  ParkedHit::Record parked;
  std::unique_ptr<AgentApp> app;
  Poco::Logger& logger = Poco::Logger::get("ApplicationStartup");
  Poco::AutoPtr<CaptureChannel> capture{new CaptureChannel()};
  Poco::AutoPtr<FailingChannel> channel{new FailingChannel(capture)};
};

}  // namespace

TEST(AgentAppLive, ExceptionEventsWorkOnlyWhenEnabledAndPastBoot) {
  Scene scene;
  auto exception = scene.newObject();
  // Waiting for settings: the first exception is spotted once, nothing
  // counted.
  scene.app->setState(AgentState::Initial);
  scene.app->setState(AgentState::WaitingForSettings);
  scene.thrown(*exception);
  scene.thrown(*exception);
  EXPECT_EQ(scene.logCount("ExceptionCallback: the first exception was spotted now "), 1u);
  EXPECT_EQ(scene.thrownCount(), 0);

  // Enabled, but the boot period still runs.
  scene.app->setState(AgentState::Enabled);
  scene.app->bootModeFinished(false);
  scene.thrown(*exception);
  EXPECT_EQ(scene.thrownCount(), 0);

  // The exception-hit switch off.
  scene.app->bootModeFinished(true);
  scene.app->settings()->setHandlingExceptionCallback(false);
  scene.thrown(*exception);
  EXPECT_EQ(scene.thrownCount(), 0);
  scene.app->settings()->setHandlingExceptionCallback(true);

  // VM death holds the state lock: dropped.
  {
    ExclusiveHolder vmDeath(scene.app->stateShiftLock());
    scene.thrown(*exception);
    EXPECT_EQ(scene.thrownCount(), 0);
  }
  scene.thrown(*exception);
  EXPECT_EQ(scene.thrownCount(), 1);
  EXPECT_THAT(scene.lines(), HasSubstr("Handling Exception: "));
  EXPECT_EQ(scene.logCount("ExceptionCallback: the first exception was spotted now "), 1u);
}

// While the agent's own code works on the thread ("pRET$": its native code
// calling its Java side, or a hook of that side keeping a log message),
// what the JVM's exception event reports there is the agent's: not
// counted, not handled, and a hit parked on the thread is left as it is.
// (The capture engine's throw hooks never report it: ExceptionNatives.)
TEST(AgentAppLive, AThrowWhileTheAgentsOwnCodeWorksIsLeftAlone) {
  Scene scene;
  auto exception = scene.newObject();
  C::Thread view(scene.thread);
  scene.parkHit();
  const long long counted = scene.thrownCount();
  view.preventRecursion().set(true);
  scene.thrown(*exception);
  view.preventRecursion().set(false);
  EXPECT_EQ(scene.thrownCount(), counted);
  EXPECT_THAT(scene.lines(), Not(HasSubstr("Handling Exception: ")));
  EXPECT_TRUE(scene.parked.sites.empty());
  EXPECT_EQ(scene.parked.ended, 0);
  // The same throw once the agent's code is done is the application's.
  scene.thrown(*exception);
  EXPECT_EQ(scene.thrownCount(), counted + 1);
  EXPECT_EQ(scene.parked.sites, std::vector<std::string>{"empty"});
}

TEST(AgentAppLive, ThrownExceptionsPassTheGatesInOrder) {
  Scene scene;
  // Classified as one of the ignored exception classes from now on.
  Zor::Class ignored(&scene.ctx, "java/util/NoSuchElementException", false);
  ASSERT_TRUE(ExceptionHandler::addIgnoredException(ignored));
  const char kHit[] = "work: ";  // the exception hit's own steps ran
  struct Row {
    const char* name;
    const char* className;
    std::function<void()> set;
    // In the diagnostic line, and not in it.
    std::vector<std::string> texts;
    std::vector<std::string> absent;
    // What became of the parked hit: the sites it was given, whether it
    // ended.
    std::vector<std::string> parkedSites;
    bool parkedEnded;
    bool noFiltersWarning;
    bool released;
  };
  const Row rows[] = {
      {"runtime exception is recorded",
       "java/lang/RuntimeException",
       [] {},
       {kHit},
       {},
       {},
       false,
       false,
       false},
      {"checked exception is recorded", "java/io/IOException", [] {}, {kHit}, {}, {}, false, false, false},
      {"other throwable is recorded", "java/lang/Throwable", [] {}, {kHit}, {}, {}, false, false, false},
      {"assertion error is recorded", "java/lang/AssertionError", [] {}, {kHit}, {}, {}, false, false, false},
      {"type unknown (no Throwable): the parked hit is dropped",
       "java/lang/Object",
       [&] { scene.parkHit(); },
       {"exit(4) exception type is invalid for processing: -1"},
       {kHit},
       {},
       true,
       false,
       false},
      {"error (OutOfMemoryError, StackOverflowError) drops the parked hit",
       "java/lang/StackOverflowError",
       [&] { scene.parkHit(); },
       {"exit(4) exception type is invalid for processing: 2"},
       {kHit},
       {},
       true,
       false,
       false},
      {"ignored exception class",
       "java/util/NoSuchElementException",
       [] {},
       {"exit(4) exception type is invalid for processing: 4"},
       {kHit},
       {},
       false,
       false,
       false},
      {"already processing on this thread",
       "java/lang/RuntimeException",
       [&] { MirvaneThreadLocalStorage::initThread()->_processingException = true; },
       {"exit(1) in the middle of processing an exception"},
       {kHit},
       {},
       false,
       false,
       false},
      {"parked hit taken up, engine off: not handled",
       "java/lang/RuntimeException",
       [&] { scene.parkHit(); },
       {"exit(5) processed pending exception"},
       {kHit},
       {"empty"},
       false,
       false,
       false},
      {"parked hit taken up, engine on: handled too",
       "java/lang/RuntimeException",
       [&] {
         scene.parkHit();
         captureEngineOn = true;
       },
       {"uncaught exception detected - released it, ", kHit},
       {},
       {"empty"},
       false,
       false,
       true},
      // The exception thrown again by the catch block its parked hit waits
      // in (a finally block): with the engine the hit waits on for the
      // catch and the throw is no hit of its own; without it the JVM names
      // the catch with the throw, which finishes the hit.
      {"thrown again by the catch its parked hit waits in, engine on: the hit waits on",
       "java/lang/RuntimeException",
       [&] {
         scene.parkHit();
         scene.parked.carriedOn = true;
         captureEngineOn = true;
       },
       {"exit(6) thrown again on its way to the pending hit's catch"},
       {kHit, "uncaught exception detected"},
       {},
       false,
       false,
       false},
      {"thrown again by the catch its parked hit waits in, engine off: taken up at the catch site",
       "java/lang/RuntimeException",
       [&] {
         scene.parkHit();
         scene.parked.carriedOn = true;
       },
       {"exit(5) processed pending exception"},
       {kHit},
       {"empty"},
       false,
       false,
       false},
      {"no filters",
       "java/lang/RuntimeException",
       [&] { scene.filters(false); },
       {"exit(7) no filters"},
       {kHit},
       {},
       false,
       true,
       false},
      {"failure while preparing",
       "java/lang/RuntimeException",
       [&] {
         scene.parkHit();
         scene.parked.failUpdate = true;
       },
       {"exit(8) we had a native exception while preparing for exception handling"},
       {kHit},
       {},
       false,
       false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scene.parked = ParkedHit::Record();
    captureEngineOn = false;
    scene.filters(true);
    row.set();
    const bool markedBefore = scene.processingMark();
    const long long counted = scene.thrownCount();
    const size_t warnings = scene.logCount("ExceptionCallback: No filters set, not handling hit.");
    const size_t released = scene.logCount(
        "ExceptionCallback: Detected an uncaught exception - release it and process the next.");
    auto exception = scene.newObject(row.className);
    scene.thrown(*exception);
    const std::string line = scene.lines();
    EXPECT_EQ(scene.thrownCount(), counted + 1);
    EXPECT_THAT(line, HasSubstr("Handling Exception: "));
    for (const std::string& text : row.texts) EXPECT_THAT(line, HasSubstr(text));
    for (const std::string& text : row.absent) EXPECT_THAT(line, Not(HasSubstr(text)));
    EXPECT_EQ(scene.parked.sites, row.parkedSites);
    EXPECT_EQ(scene.parked.ended, row.parkedEnded ? 1 : 0);
    EXPECT_EQ(scene.logCount("ExceptionCallback: No filters set, not handling hit.") - warnings,
              row.noFiltersWarning ? 1u : 0u);
    EXPECT_EQ(scene.logCount(
                  "ExceptionCallback: Detected an uncaught exception - release it and process the next.") -
                  released,
              row.released ? 1u : 0u);
    // The mark this call set is cleared again; one set before stays.
    EXPECT_EQ(scene.processingMark(), markedBefore);
    MirvaneThreadLocalStorage::initThread()->_processingException = false;
    // Whatever happened, the thread's hit hash key is 0 again.
    EXPECT_EQ(scene.hitHashKey(), 0);
    scene.dropParkedHit();
  }
  EXPECT_EQ(scene.logCount("Error in ExceptionCallback-1:\nReason: no site"), 1u);
}

// A failure inside the hit steps ends in the handler's clean-up under the
// second guard, and the thread's marks are cleared all the same.
TEST(AgentAppLive, AFailureInTheHitStepsIsLoggedAndCleanedUp) {
  Scene scene;
  // A hit that cannot take the hit lock (on the thread that holds it
  // exclusively) says so in the agent log (the capture engine on), and that
  // line fails.
  HitHandler::Wiring& wiring = scene.app->hitWiring();
  const std::function<HitHandler::Switches()> appSwitches = wiring.switches;
  wiring.switches = [&appSwitches] {
    HitHandler::Switches switches = appSwitches();
    switches.engineOn = true;
    return switches;
  };
  scene.channel->failOn = "HitHandler: hit lock failed to acquire";
  auto exception = scene.newObject();
  {
    RecordingLock::Exclusive retransforming(scene.app->recordingStateManager().getLock());
    scene.thrown(*exception);
  }
  scene.channel->failOn.clear();
  wiring.switches = appSwitches;
  EXPECT_THAT(scene.lines(), HasSubstr("work: exited (1): hit lock failed to acquire"));
  EXPECT_EQ(scene.logCount("Error in ExceptionCallback-2:\nReason: log refused"), 1u);
  EXPECT_FALSE(scene.processingMark());
  EXPECT_EQ(scene.hitHashKey(), 0);
  EXPECT_EQ(scene.app->hitManager().activeSlots(), 0);
}

TEST(AgentAppLive, TheThrowableCountsItsRecordedThrowsAndKeepsTheFirstTime) {
  Scene scene;
  auto exception = scene.newObject();
  C::Throwable view(*exception);
  EXPECT_EQ(view.throwCount().get(), 0);
  EXPECT_EQ(view.firstThrowTime().get(), 0);
  scene.thrown(*exception);
  EXPECT_EQ(view.throwCount().get(), 1);
  const jlong first = view.firstThrowTime().get();
  EXPECT_GT(first, 0);
  scene.thrown(*exception);
  EXPECT_EQ(view.throwCount().get(), 2);
  EXPECT_EQ(view.firstThrowTime().get(), first);

  // Not past the gates: not counted.
  scene.filters(false);
  scene.thrown(*exception);
  EXPECT_EQ(view.throwCount().get(), 2);
  scene.filters(true);
}

TEST(AgentAppLive, OnlyTheExceptionEventCountsANativeThrower) {
  Scene scene;
  captureEngineOn = true;
  auto exception = scene.newObject();
  JNIEnv* jni = scene.ctx.jni();
  jclass object = jni->FindClass("java/lang/Object");
  // The exception event hands over the throwing frame, which may be a
  // native method's; the inserted hook stands in a method's bytecode and
  // hands over the unknown frame.
  const struct {
    const char* name;
    bool event;
    const char* method;  // of java/lang/Object; null: the unknown frame
    const char* signature;
    long long natives;
  } rows[] = {
      {"event, native thrower", true, "hashCode", "()I", 1},
      {"event, Java thrower", true, "toString", "()Ljava/lang/String;", 0},
      {"event, unknown frame", true, nullptr, nullptr, 0},
      {"inserted hook", false, nullptr, nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    jmethodID id = r.method != nullptr ? jni->GetMethodID(object, r.method, r.signature) : nullptr;
    Zor::StackFrame frame(&scene.ctx, &scene.thread, id != nullptr ? 0 : -1,
                          Zor::ExFrameInfo(id, id != nullptr ? 0 : -1));
    long long totalBefore = 0, nativeBefore = 0;
    scene.app->hitManager().exceptionThrownCount(&totalBefore, &nativeBefore);
    if (r.event) {
      AgentCallbacks::instance()->onExceptionThrown(scene.thread, frame, scene.empty, *exception);
    } else {
      AgentCallbacks::instance()->onInsertedThrow(scene.thread, frame, scene.empty, *exception);
    }
    long long total = 0, natives = 0;
    scene.app->hitManager().exceptionThrownCount(&total, &natives);
    EXPECT_EQ(total - totalBefore, 1);
    EXPECT_EQ(natives - nativeBefore, r.natives);
  }
  jni->DeleteLocalRef(object);
}

TEST(AgentAppLive, ACatchTakesUpTheParkedHitOnlyWithTheCaptureEngineOn) {
  Scene scene;
  auto exception = scene.newObject();
  scene.parkHit();
  C::Thread(scene.thread).hitHashKey().set(0x77);
  captureEngineOn = false;
  scene.caught(*exception);
  EXPECT_TRUE(scene.parked.sites.empty());
  EXPECT_EQ(scene.lines(), "");

  captureEngineOn = true;
  scene.caught(*exception);
  EXPECT_EQ(scene.parked.sites, std::vector<std::string>{"empty"});
  EXPECT_THAT(scene.lines(), HasSubstr("Handling catch: "));
  EXPECT_EQ(scene.hitHashKey(), 0);

  // Not enabled: nothing.
  scene.app->setState(AgentState::VmDeath);
  scene.caught(*exception);
  EXPECT_EQ(scene.parked.sites.size(), 1u);
}

TEST(AgentAppLive, TheCatchReportReadsItsFrameOnlyForAParkedHitAndAlwaysResetsTheHashKey) {
  Scene scene;
  captureEngineOn = true;
  JNIEnv* jni = jvmtest::env();
  jclass throws = jni->FindClass("ostrel/test/Throws");
  ASSERT_NE(throws, nullptr);
  // c1 -> c2 -> c3 -> c4 -> CH.c: the catching frame is c2's.
  jmethodID c1 = jni->GetStaticMethodID(throws, "c1", "(Z)V");
  ASSERT_NE(c1, nullptr);
  // The catch natives report to the agent core, as in the agent, while this
  // test runs.
  Zor::ExceptionThrownInitializer* events = Zor::ExceptionThrownInitializer::instance();
  Zor::ExceptionThrownEvents* before = events->listener();
  events->registerListener(AgentCallbacks::instance());
  const struct {
    const char* name;
    bool parked;
    std::vector<std::string> sites;
  } rows[] = {
      {"a hit parked: its pending work gets the catch frame", true, {"c2"}},
      {"nothing parked: no stack read, the catch still handled", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scene.parked = ParkedHit::Record();
    if (r.parked) scene.parkHit();
    C::Thread(scene.thread).hitHashKey().set(0x77);
    scene.skipLines();
    jni->CallStaticVoidMethod(throws, c1, JNI_FALSE);
    EXPECT_FALSE(jni->ExceptionCheck());
    EXPECT_EQ(scene.parked.sites, r.sites);
    EXPECT_THAT(scene.lines(), HasSubstr("Handling catch: "));
    EXPECT_EQ(scene.hitHashKey(), 0);
    scene.dropParkedHit();
  }
  events->registerListener(before);
  jni->DeleteLocalRef(throws);
}
