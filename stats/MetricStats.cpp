// The statistics side of the metric registry: the walk over every metric's
// slots and the compile of what it finds into Stats::PMetricStats.
#include <map>
#include <utility>
#include <vector>

#include "jvm/ScopedExecution.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "stats/MetricManager.h"
#include "stats/MetricType.h"

namespace {

// The walk's copy of heap-mode arrays: made at the first walk, kept for the
// life of the process. Walks never overlap (see foreachMetricData).
int64_t* walkCopyBuffer() {
  static int64_t* buffer = new int64_t[MetricManager::kMaxHeapValues];
  return buffer;
}

using ContextList = std::vector<std::pair<std::string, int32_t>>;

// Metric or context metadata of one holder (the shared one, or an
// independent client's own): the index of each name, appended on first use.
int32_t metadataIndex(std::map<std::string, int32_t>& indexes, const std::string& name, int existing,
                      bool& added) {
  auto found = indexes.find(name);
  added = found == indexes.end();
  if (!added) return found->second;
  indexes.emplace(name, existing);
  return existing;
}

}  // namespace

struct MetricManager::CompileStatsData {
  Stats::PMetricStats stats;
  std::map<ClientData*, Metric::PMetrics*> clientMetrics;
  std::map<std::string, int32_t> metricIndexes;
  std::map<std::string, int32_t> contextIndexes;
  std::map<ClientData*, std::map<std::string, int32_t>> clientMetricIndexes;
  std::map<ClientData*, std::map<std::string, int32_t>> clientContextIndexes;
};

Stats::PMetricStats MetricManager::compileStats(Zor::Context* ctx, int64_t reportTime) {
  CompileStatsData data;
  data.stats.set_report_time(reportTime);
  foreachMetricData(ctx, &MetricManager::compileSingleMetric, &data, true);
  return std::move(data.stats);
}

void MetricManager::foreachMetricData(Zor::Context* ctx, MetricCallback callback, void* user, bool reset) {
  int64_t* copyBuffer = walkCopyBuffer();
  // Contexts per client, in key order. The pass holds the contexts' read
  // access once; contexts made after it are not seen this time.
  std::map<ClientData*, ContextList> grouped;
  {
    auto it = contexts_.begin();
    auto end = contexts_.end();
    for (; !it->equal(end.get()); ++*it)
      grouped[(*it)->first.client].emplace_back((*it)->first.name, (*it)->second);
  }
  Zor::ScopedExecution scope("ASH-MM", ctx, false);
  if (!scope.valid()) return;
  Zor::Context* jvm = scope.context();
  MirvaneLogger& log = ApplicationServices::logger();
  // One pass over the metrics, holding their read access throughout; the
  // Java calls of getMetricBuffer happen inside it.
  auto it = metrics_.begin();
  auto end = metrics_.end();
  for (; !it->equal(end.get()); ++*it) {
    const MetricKey& key = (*it)->first;
    const MetricData& data = (*it)->second;
    // Being made, or its storage failed: there is nothing to read.
    if (data.index < 0) continue;
    const MetricType* type = MetricType::get(key.type);
    if (type == nullptr) continue;
    const int units = type->unitsCount();
    const int64_t perContext = static_cast<int64_t>(data.slotsPerContext) * units;
    if (perContext > kMaxContextValues) {
      log.information("Metric foreach: Too many values: " + std::to_string(perContext));
      continue;
    }
    bool resetNow = reset;
    int64_t* slots = getMetricBuffer(jvm, data, copyBuffer, &resetNow);
    if (slots == nullptr) {
      log.warning("Metric foreach: failed to collect data for metric: " + std::to_string(data.index));
      continue;
    }
    auto contexts = grouped.find(key.client);
    if (contexts == grouped.end()) continue;
    const bool exchange = resetNow && type->resetOnCollection();
    for (const auto& [name, c] : contexts->second) {
      if (c >= data.maxContexts) {
        log.information("Metric foreach: Context out of bounds " + std::to_string(c));
        continue;
      }
      int64_t values[kMaxContextValues];
      bool hasData = false;
      const int64_t base = data.headerSize + static_cast<int64_t>(c) * perContext;
      for (int64_t v = 0; v < perContext; ++v) {
        int64_t* slot = slots + base + v;
        // The Java side writes these slots meanwhile: one atomic exchange
        // takes a value exactly once (now or at the next report).
        values[v] = exchange ? __atomic_exchange_n(slot, data.resetValue, __ATOMIC_SEQ_CST)
                             : __atomic_load_n(slot, __ATOMIC_RELAXED);
        if (values[v] != data.resetValue) hasData = true;
      }
      if (hasData) callback(key, data, *type, name, values, user, slots);
    }
  }
}

void MetricManager::compileSingleMetric(const MetricKey& key, const MetricData& data, const MetricType& type,
                                        const std::string& contextName, const int64_t* values, void* user,
                                        const int64_t* array) {
  CompileStatsData& compile = *static_cast<CompileStatsData*>(user);
  ClientData* client = key.client;
  Metric::PMetrics*& entry = compile.clientMetrics[client];
  if (entry == nullptr) {
    entry = compile.stats.add_clients();
    entry->set_framework_id(client->frameworkId);
    entry->set_client_id(client->clientId);
    entry->set_independent(client->independent);
  }
  Metric::PMetricsMetadatas* holder =
      client->independent ? entry->mutable_metadatas() : compile.stats.mutable_metadatas();
  std::map<std::string, int32_t>& metricIndexes =
      client->independent ? compile.clientMetricIndexes[client] : compile.metricIndexes;
  std::map<std::string, int32_t>& contextIndexes =
      client->independent ? compile.clientContextIndexes[client] : compile.contextIndexes;

  Metric::PMetric* metric = entry->add_metrics();
  bool added = false;
  const int32_t metricIndex = metadataIndex(metricIndexes, key.name, holder->metric_metadatas_size(), added);
  if (added) {
    Metric::PMetricMetadata* meta = holder->add_metric_metadatas();
    meta->mutable_name()->set_plain_name(key.name);
    if (!data.displayName.empty()) meta->mutable_display_name()->set_plain_name(data.displayName);
    meta->set_unit(MetricUnit::toProto(data.unit));
    if (!data.unitSuffix.empty()) meta->mutable_unit_suffix()->set_plain_name(data.unitSuffix);
    if (!data.unitPluralSuffix.empty())
      meta->mutable_unit_plural_suffix()->set_plain_name(data.unitPluralSuffix);
    for (const std::string& bracket : data.brackets) meta->add_brackets(bracket);
  }
  const int32_t contextIndex =
      metadataIndex(contextIndexes, contextName, holder->context_metadatas_size(), added);
  if (added) holder->add_context_metadatas()->mutable_name()->set_plain_name(contextName);
  metric->set_metric_metadata_index(metricIndex);
  metric->set_context_metadata_index(contextIndex);
  type.fillProto(*metric, values, data, array);
}
