#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "core/AgentModules.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Key.pb.h"
#include "protocol/messages/Stats.pb.h"

namespace Zor {
class Context;
}

// The periodic statistics report: one message per deployment name with the
// hit and invocation statistics, the metrics and the agent analytics, sent
// right after the hits. Built on the stack, run once.
class AgentStatsHandler {
 public:
  // Where the figures come from: the hit statistics collector, the metric,
  // log-site and invocation managers, the log-event short links and the
  // retransformation counters. The base class is the least answer while
  // those managers are not built: nothing is collected.
  class Sources {
   public:
    virtual ~Sources() = default;
    // Minimised statistics per deployment name, then their reset.
    virtual void compileStats(std::map<std::string, Stats::PMinimizedStats>& out) {}
    virtual void resetStats() {}
    virtual void compileMetrics(Zor::Context* ctx, int64_t time, Stats::PMetricStats& metrics) {}
    // The log-site manager moves its metrics into the minimised statistics.
    virtual void compileLogFaceStats(Stats::PMinimizedStats& stats, Stats::PMetricStats& metrics) {}
    // The Java side's invocation counts.
    virtual void compileInvocationStats(Stats::PMinimizedStats& stats) {}
    // Short links added to log messages since the last call.
    virtual int getAndResetTinykeysCount() { return 0; }
    // The retransformation counters; whether any was added.
    virtual bool fillInstrumentedClassCounts(Stats::PAgentAnalytics& analytics) { return false; }
  };
  // `sources` (kept alive while installed) replaces the least answers;
  // nullptr restores them.
  static void installSources(Sources* sources);
  static Sources& sources();

  // Calls of run() in this process.
  static int callsCounter;

  explicit AgentStatsHandler(Zor::Context* ctx) : ctx_(ctx) {}
  void run();
  void runHelper(int64_t time, const std::string& deploymentName, Stats::PMinimizedStats& stats);
  static void statsMessageResponse(const ComMessage& reply);
  // One intrinsic-instrumentation entry with the instrumented classes of
  // the feature, sorted; false (nothing added) when it has none.
  static bool fillIntrinsicInstrumentedClassNames(Stats::PAgentAnalytics& analytics,
                                                  Stats::PIntrinsicInstrumentationTypes type,
                                                  AgentModules::Feature feature);
  static void logStats(const Stats::PMinimizedStats& stats);

 private:
  Zor::Context* ctx_;
};

// "C: <class> M: <method><descriptor> II: <index> L: <event type name>".
std::ostream& operator<<(std::ostream& out, const Key::PRequestKeyV5& key);
