#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/worker/ClassStates.h"
#include "core/worker/RUvoServices.h"
#include "core/worker/RUvoThread.h"
#include "core/worker/RetransformQueue.h"
#include "platform/FailedStorageLogger.h"
#include "platform/LogMessage.h"

namespace Stats {
class PAgentAnalytics;
}
namespace Zor {
class Class;
class Context;
}  // namespace Zor
class AgentCom;
class AgentIdentity;
class AgentLifecycle;
class CollectorLink;
class HibernateManager;
class SettingsReader;
struct RetransformRecord;

// The class retransformation manager. Code that decides that a loaded class
// needs other instrumentation queues it here (a state bit in its class
// cache and the pending counter); the worker thread it owns takes every
// queued class in one batch every fifth iteration and retransforms them one
// by one through JVMTI while no hit is recorded (hits that come meanwhile
// wait, and go between two classes). It also restores the classes when the
// agent hibernates.
class RUvo : public RetransformQueue {
 public:
  // What the manager and its worker use of the agent, given by the
  // application and living as long as it; none may be null.
  struct Wiring {
    // The worker's start and end reports, and whether VM death began.
    AgentLifecycle* lifecycle = nullptr;
    // Where the batches' report lines go for the collector's view.
    CollectorLink* link = nullptr;
    HibernateManager* hibernation = nullptr;
    // The switch and the gradual interval.
    const SettingsReader* settings = nullptr;
    // The platform type.
    const AgentIdentity* identity = nullptr;
    // The collector connection hibernation closes, empty until start-up
    // made it.
    const std::unique_ptr<AgentCom>* com = nullptr;
  };

  // Batches that only wait once immediate hibernation has begun.
  static constexpr int HIBERNATE_WAIT_BATCHES = 5;
  static constexpr int64_t DEFAULT_GRADUAL_INTERVAL_MS = 300000;
  // The layer's code for a JVMTI out-of-memory error.
  static constexpr int OUT_OF_MEMORY_CODE = 2;
  // How long the batch gives the hits that waited during a class to take
  // the hit lock before it takes the lock for the next class: as long as a
  // hit waits (RecordingStateManager::HIT_WAIT_MS), so that none that waited
  // is passed over for being slow to wake on a loaded machine.
  static constexpr int HANDOFF_MS = 60;
  // The agent-log lines around the reading of the queue (transformClasses).
  static constexpr const char* TAKING_LINE = "RUvo: taking the queued classes.";
  static constexpr const char* NOTHING_TAKEN_LINE = "RUvo: no queued class to retransform.";

  // `workerTasks`: the rows of the worker thread this object owns (the
  // application's task table; tests give their own).
  RUvo(const Wiring& wiring, std::unique_ptr<RUvoThread::Environment> workerTasks)
      : wiring_(wiring), worker_(this, *wiring.lifecycle, *wiring.hibernation, std::move(workerTasks)) {}
  RUvo(const RUvo&) = delete;
  RUvo& operator=(const RUvo&) = delete;

  // The services of the layers above the core (kept alive while installed);
  // nullptr restores the base answers.
  void setServices(RUvoServices* services) {
    services_.store(services != nullptr ? services : &leastServices_);
  }
  RUvoServices& services() { return *services_.load(); }
  const Wiring& wiring() const { return wiring_; }

  void start() { worker_.start(); }
  bool started() const { return worker_.started(); }
  // Sets the worker's stop flag only (VM death, hibernation).
  void stop() { worker_.stop(false); }
  bool waitForWorkerEnd(std::chrono::steady_clock::time_point deadline) {
    return worker_.waitUntilEnded(deadline);
  }
  void markFullOnLoadFinished() { worker_.markFullOnLoadFinished(); }
  RUvoThread& worker() { return worker_; }

  // ---- Queue (any thread) ----
  // Queues `cls`; `value` (-1: none) is a feature bit set in its state word,
  // logged the first time it is set.
  void enqueueClass(Zor::Class& cls, const std::string& reason, ClassStates::Value value) override;
  void returnToPending() { pending_.fetch_add(1); }
  // The class is never retransformed again.
  void addBlockedClass(Zor::Class& cls) override;

  // ---- Batches (the worker thread) ----
  void transformClasses(Zor::Context* ctx);

  // ---- Hibernation ----
  void markHibernateModeStarted() { hibernateMode_.store(true); }
  // Watchdog thread.
  void prepareGradualHibernate();
  void hibernateNext();
  void hibernate(bool closeCommunication);

  // The three counters for the statistics task; false when all are 0.
  bool fillInstrumentedClassCounts(Stats::PAgentAnalytics& analytics);

  // ---- State, for diagnostics and tests ----
  int64_t batchCount() const { return batchCount_.load(); }
  int64_t successfulCount() const { return successful_.load(); }
  int64_t unsuccessfulCount() const { return unsuccessful_.load(); }
  bool disabled() const { return disabled_.load(); }
  int32_t pendingCount() const { return pending_.load(); }
  bool hibernateMode() const { return hibernateMode_.load(); }
  bool gradualMode() const { return gradualMode_.load(); }
  bool gradualListExhausted() const { return gradualExhausted_.load(); }
  const std::vector<std::pair<ClassStates::Value, std::string>>& gradualList() const { return gradualList_; }

 private:
  void performRetransformation(Zor::Context* ctx, Zor::Vector<Zor::Class>& classes,
                               RecordingLock::Exclusive& exclusive);
  // The forwarded copy of a report line, for the collector's view of the
  // service.
  void forwardLine(LogMessage::Level level, const std::string& line, bool sendNow);
  void reportRetransformationStart(size_t n);
  void reportRetransformationSuccess(size_t n, int blocked, int64_t ms);
  void reportRetransformationError(int code, const std::string& name, int index);
  void disableRetransformations(const std::string& reason);
  void dumpFailedClass(RetransformRecord& storage, RUvoServices::Record& record, const std::string& tag);
  void writeClassFile(const std::string& name, const std::string& bytes, const std::string& label);

  Wiring wiring_;
  RUvoThread worker_;
  RUvoServices leastServices_;
  std::atomic<RUvoServices*> services_{&leastServices_};
  FailedStorageLogger failedStorage_;
  std::atomic<int64_t> batchCount_{0};
  std::atomic<int64_t> successful_{0};
  std::atomic<int64_t> unsuccessful_{0};
  std::atomic<bool> disabled_{false};
  std::atomic<int32_t> pending_{0};
  std::atomic<bool> hibernateMode_{false};
  // Gradual hibernation: written by the watchdog, read by the worker and by
  // enqueuing threads.
  std::atomic<bool> gradualStepPending_{false};
  std::atomic<bool> gradualExhausted_{false};
  std::atomic<bool> gradualMode_{false};
  int32_t hibernateWaits_ = 0;
  int64_t lastGradualStep_ = 0;
  int64_t gradualInterval_ = DEFAULT_GRADUAL_INTERVAL_MS;
  std::vector<std::pair<ClassStates::Value, std::string>> gradualList_;
  // The entry the last gradual step cancelled; -1 before the first step.
  std::atomic<int> gradualCursor_{-1};
};
