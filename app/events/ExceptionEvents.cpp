#include "app/events/ExceptionEvents.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/AgentApp.h"
#include "config/AgentSettings.h"
#include "core/MirvaneThreadLocalStorage.h"
#include "core/worker/SpecialExceptionHandler.h"
#include "hits/ExceptionHandler.h"
#include "hits/HitManager.h"
#include "hits/PendingHitHandler.h"
#include "jvm/EntryGuard.h"
#include "jvm/Handles.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/TimerUtil.h"
#include "stats/FilterManager.h"
#include "stats/FilteredHitsManager.h"

std::atomic<bool> ExceptionEvents::seenException_{false};

namespace {

using SharedStateLock = std::shared_lock<std::shared_timed_mutex>;

// Both handlers leave the thread's hit hash key at 0, whatever happened.
class AddressCleaner {
 public:
  explicit AddressCleaner(Zor::Thread& thread) : view_(thread) {}
  ~AddressCleaner() {
    if (Zor::Classes::Thread::_initialized) view_.hitHashKey().set(0);
  }

 private:
  Zor::Classes::Thread view_;
};

// The exception-processing mark of the thread (an exception thrown while
// the agent handles one on the same thread is not handled), cleared on the
// way out only when this call set it.
class ProcessingMark {
 public:
  ProcessingMark() {
    MirvaneThreadLocalStorage::get(&storage_, true);
    entered_ = !storage_->_processingException;
    if (entered_) storage_->_processingException = true;
  }
  ~ProcessingMark() {
    if (entered_) storage_->_processingException = false;
  }
  bool entered() const { return entered_; }

 private:
  MirvaneThreadLocalStorage* storage_ = nullptr;
  bool entered_ = false;
};

bool captureEngineOn() {
  return AgentSettingsServices::rozEnabled();
}

// Whether the agent's own code is at work on the thread ("pRET$": its
// native code calling its Java side, or a hook of that side keeping a log
// message): what is thrown then is the agent's and caught by it. The JVM's
// exception event reports it like any other. The capture engine's throw
// hooks leave it out on the Java side already, so their reports are spared
// the field's read (a JNI call).
bool agentAtWork(Zor::Thread& thread) {
  namespace C = Zor::Classes;
  if (captureEngineOn() || !C::Thread::_initialized) return false;
  C::Thread view(thread);
  return view != Zor::Null && view.preventRecursion().get();
}

// Guarded region 1: classification, the parked hit, the quick filter and
// the class filters. True when the exception is to be recorded.
bool prepare(AgentApp& app, Zor::Thread& thread, Zor::StackFrame& catchFrame, Zor::Object& exception,
             DiagLogger& diag) {
  const ExceptionHandler::ExceptionType type = ExceptionHandler::findExceptionType(exception);
  if (!ExceptionHandler::isRecorded(type)) {
    diag << ExceptionEvents::kExitType << static_cast<int>(type);
    PendingHitHandler::clear(app.hitWiring(), thread);
    SpecialExceptionHandler::handleError(thread, exception, app.getRUvo());
    return false;
  }
  // A finally block (or the agent's own handler) that a parked hit's
  // exception reached throws that exception on, and with the capture engine
  // that throw reaches the agent as one of its own. The exception is still
  // on its way: its hit stays parked for the catch that keeps it, and the
  // throw is no hit of its own, as without the engine, where the JVM names
  // that catch with the throw.
  if (captureEngineOn() && PendingHitHandler::carriedOn(app.hitWiring(), thread, exception)) {
    diag << ExceptionEvents::kExitCarriedOn;
    return false;
  }
  if (PendingHitHandler::process(app.hitWiring(), thread, catchFrame, exception, diag)) {
    if (!captureEngineOn()) {
      diag << ExceptionEvents::kExitPending;
      return false;
    }
    diag << ExceptionEvents::kReleased;
    app.getLogger().information(
        "ExceptionCallback: Detected an uncaught exception - release it and process the next.");
  }
  if (!app.filteredHitsManager().quickExceptionFilter(thread)) return false;
  if (!app.filterManager().hasFilters()) {
    diag << ExceptionEvents::kExitNoFilters;
    app.getLogger().warning("ExceptionCallback: No filters set, not handling hit.");
    return false;
  }
  return true;
}

// How often this exception object reached the bookkeeping, and when first.
void countThrow(Zor::Object& exception) {
  namespace C = Zor::Classes;
  if (exception == Zor::Null || !C::Throwable::_initialized) return;
  C::Throwable view(exception);
  auto count = view.throwCount();
  count.set(count.get() + 1);
  auto first = view.firstThrowTime();
  if (first.get() == 0) first.set(ZizoDude::TimerUtil::epochTimeMillis());
}

void record(AgentApp& app, Zor::Thread& thread, Zor::StackFrame& throwFrame, Zor::StackFrame& catchFrame,
            Zor::Object& exception) {
  if (!app.settings()->keepHandlingExceptionCallback()) return;
  if (!app.isBootFinished()) return;
  if (agentAtWork(thread)) return;
  const int64_t start = ZizoDude::TimerUtil::epochTimeMillis();
  app.hitManager().exceptionCallbackCalled(throwFrame);
  // Handed to the verbose diagnostics when the handler returns.
  DiagLogger diag;
  diag << "Handling Exception: ";
  ProcessingMark mark;
  if (!mark.entered()) {
    diag << ExceptionEvents::kExitProcessing;
    return;
  }
  AddressCleaner cleaner(thread);
  bool goOn = false;
  if (!Zor::guardedEntry("ExceptionCallback-1",
                         [&] { goOn = prepare(app, thread, catchFrame, exception, diag); })) {
    diag << ExceptionEvents::kExitFailure;
    return;
  }
  if (!goOn) return;
  if (app.hibernateManager().isClosed(HibernateStates::ExceptionHandler)) {
    diag << ExceptionEvents::kExitHibernated;
    return;
  }
  countThrow(exception);
  ExceptionHandler hit(app.hitWiring(), thread, exception, catchFrame, diag, start);
  if (!Zor::guardedEntry("ExceptionCallback-2", [&] {
        hit.work();
        hit.handleTinyKey(false);
      })) {
    Zor::guardedEntry("ExceptionCallback-2", [&] { hit.cleanup(true, false); });
  }
}

}  // namespace

void ExceptionEvents::thrown(Zor::Thread& thread, Zor::StackFrame& throwFrame, Zor::StackFrame& catchFrame,
                             Zor::Object& exception) {
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr) return;
  if (!seenException_.load(std::memory_order_relaxed) && !seenException_.exchange(true)) {
    Zor::guardedEntry("ExceptionCallback", [&] {
      app->getLogger().information("ExceptionCallback: the first exception was spotted now " +
                                   std::to_string(ZizoDude::TimerUtil::epochTimeMillis()));
    });
  }
  if (app->state() != AgentState::Enabled) return;
  SharedStateLock lock(app->stateShiftLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The gates between and after the two regions report failure by result;
  // this outer guard only makes sure that nothing reaches the JVM.
  Zor::guardedEntry("ExceptionCallback", [&] { record(*app, thread, throwFrame, catchFrame, exception); });
}

void ExceptionEvents::catcherEnter(Zor::Thread& thread, Zor::StackFrame& catchFrame, Zor::Object& exception) {
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr || app->state() != AgentState::Enabled) return;
  SharedStateLock lock(app->stateShiftLock(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  Zor::guardedEntry("ExceptionCatcherEnter", [&] {
    if (!app->settings()->keepHandlingExceptionCallback()) return;
    if (!captureEngineOn()) return;
    AddressCleaner cleaner(thread);
    DiagLogger diag;
    Zor::guardedEntry("ExceptionCatcherEnter", [&] {
      diag << "Handling catch: ";
      PendingHitHandler::process(app->hitWiring(), thread, catchFrame, exception, diag);
    });
  });
}

bool ExceptionEvents::catchFrameWanted(Zor::Thread& thread) {
  // Without the application no hit can be parked.
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr) return false;
  // When in doubt the frame is read, as it always was.
  bool wanted = true;
  Zor::guardedEntry("ExceptionCatcherEnter",
                    [&] { wanted = PendingHitHandler::mayBeParked(app->hitWiring(), thread); });
  return wanted;
}
