#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/collector/CollectorTasks.h"

namespace AppSettings {
class PFiltersSettings;
}
namespace Zuvivu {
class PDuzaraSettings;
}
namespace Zor {
class Class;
class ClassBytes;
class Context;
class InFilterCallback;
class Loader;
class Thread;
}  // namespace Zor
class AgentApp;
class HitManager;
class MirvaneThreadLocalStorage;
class RecordingStateManager;

// The managers of the layers above the agent core (class loading and the
// intrinsic JDK classes, filters, ignored exceptions, data redaction) that
// the application owns and drives at start-up and on JVM events. The core
// cannot name them, so the agent library's top level installs a factory
// that builds them for the application (agent/AgentWiring.cpp).
//
// The base class is the least answer used when no factory is installed
// (the core's own tests): every load succeeds, nothing is a filter, no
// class is user code.
class AgentModules {
 public:
  virtual ~AgentModules() = default;

  // ---- Start-up steps ----
  virtual void setUnbannedSettings(const std::string& packages, bool proxies) {}
  virtual void addIgnoredExceptionsFromArgs() {}
  virtual bool loadFilters() { return true; }
  virtual bool loadDataRedaction() { return true; }
  // The capture engine's in-filter answer (null: none).
  virtual Zor::InFilterCallback* inFilterCallback() { return nullptr; }

  // ---- Class loading ----
  virtual void onClassLoad(Zor::Loader& loader, const std::string& name, Zor::ClassBytes& bytes) {}
  virtual void onClassRetransform(Zor::Loader& loader, Zor::Class& cls, Zor::ClassBytes& bytes) {}
  virtual void onClassReady(Zor::Class& cls) {}
  virtual void fullOnLoadPrepareCycle(Zor::Context* ctx, bool force) {}
  // The class-bytes store: opened at start-up with its batch name, flushed
  // and removed from disk at VM death.
  virtual void initClassLoading(const std::string& batchName) {}
  // Registers the method caches with the JVM layer's method storage.
  virtual void initializeCaches() {}
  virtual void flushClasses(Zor::Context* ctx, bool force) {}
  virtual void clearClassesDiskUsage() {}
  virtual bool seenClassInFilter() { return false; }
  // The verbose class-load log's periodic flush (the worker's class-sender row).
  virtual void classLoadPeriodicLog() {}
  // Readies memory for the class-bytes store off the loading threads (the
  // worker, between its sleeps).
  virtual void prepareClassBytesPages() {}
  // The live-debugging manager: applies the current breakpoints to a class
  // that just became ready.
  virtual void handleNewClass(Zor::Class& cls) {}

  // ---- Exception events ----
  // Whether any class filters are loaded.
  virtual bool hasFilters() { return false; }
  // The quick exception filter of the filtered-hits manager.
  virtual bool quickExceptionFilter(Zor::Thread& thread) { return true; }

  // ---- Settings pushed by the collector ----
  // Filters for the next run and data-redaction rules.
  virtual void updateFiltersForNextRun(const AppSettings::PFiltersSettings& settings) {}
  virtual void updateDataRedaction(const Zuvivu::PDuzaraSettings& settings) {}

  // ---- Feature instrumenters ----
  // Bits of the features (the values of AgentApp::getAgentInstrumentations).
  enum Feature { DIRI = 0x01, DOZED = 0x02, TLPK = 0x04, ZOZEZUZ = 0x08, AMON = 0x10 };
  // Whether the feature's instrumenter wants the class; the names of the
  // classes it instrumented (sorted). No instrumenter: false, none.
  virtual bool shouldInstrument(Feature feature, const std::string& className) { return false; }
  virtual void fillInstrumentedClassNames(Feature feature, std::set<std::string>& names) {}

  // ---- Snapshot encoding ----
  // The snapshot's field filters, then the recording budget's limits from
  // the settings (once, at start-up).
  virtual void initSnapshotLimits() {}
  // The one-time set-up of the well-known JDK classes' encoders (at VM init,
  // and after each settings update while the VM is live; only the first
  // call does work).
  virtual void initIntrinsics(Zor::Context* ctx) {}
  // ---- Hit capture ----
  // The hit manager and the recording state (null: no hit capture).
  virtual HitManager* hitManager() { return nullptr; }
  virtual RecordingStateManager* recordingStateManager() { return nullptr; }
  // The hit handlers' one-time set-up at VM init.
  virtual void preInit(Zor::Context* ctx) {}
  // The exception callbacks counted, and those thrown from native methods.
  virtual void exceptionThrownCount(long long* total, long long* native) {
    if (total != nullptr) *total = 0;
    if (native != nullptr) *native = 0;
  }
  // The worker's clean-up: frees hits parked longer than their time-out.
  virtual void handleTimedOutActiveV5Hits() {}
  // The worker's statistics row: the queued hits go out, then the statistics
  // report. Without hit capture there are no hits, only the report.
  virtual void sendHitsAndStats(Zor::Context* ctx) { CollectorTasks::current().sendStats(ctx); }
  virtual bool isAnotherNativeAgentPresent() { return false; }
  virtual void disableTransformations() {}
  // A thread ends while the application exists: what it still holds (its
  // hit slot) goes back.
  virtual void releaseThreadStorage(MirvaneThreadLocalStorage& storage) {}
  // The agent context manager's Java side at VM init (only while the
  // agent-context switch is on); false makes the agent dormant.
  virtual bool initAgentContext(Zor::Context* ctx) { return true; }

  using Factory = std::unique_ptr<AgentModules> (*)(AgentApp& app);
  // Set by a static initialiser of the agent library; read at construction
  // of the application, long after static initialisation.
  static void installFactory(Factory factory) { factory_ = factory; }
  static std::unique_ptr<AgentModules> create(AgentApp& app) {
    return factory_ != nullptr ? factory_(app) : std::unique_ptr<AgentModules>(new AgentModules());
  }

 private:
  static inline Factory factory_ = nullptr;
};
