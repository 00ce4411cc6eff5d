#include "core/StatsSources.h"

#include <atomic>

#include "core/AgentServices.h"

namespace {

std::atomic<StatsSources*> installedSources{nullptr};

}  // namespace

void StatsSources::install(StatsSources* sources) {
  installedSources.store(sources);
}

bool StatsSources::fillInstrumentedClassCounts(Stats::PAgentAnalytics& analytics) {
  AgentServices* app = AgentServices::app.load();
  return app != nullptr && app->getRUvo().fillInstrumentedClassCounts(analytics);
}

StatsSources& StatsSources::current() {
  StatsSources* sources = installedSources.load();
  if (sources != nullptr) return *sources;
  // Never destroyed: the worker may report while the process exits.
  static StatsSources* least = new StatsSources();
  return *least;
}
