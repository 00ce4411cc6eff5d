#pragma once

class CollectionStatObj;

namespace Stats {
class PCollectionStatsList;
}

// The process-wide registry of collection statistics. The collector has no
// use for per-collection figures, so registration and reporting are kept as
// hooks with nothing behind them: the statistics message carries an empty list.
class CollectionStatPresentor {
 public:
  // Created on first use (thread-safe) and never destroyed, so collections
  // that are static objects may still deregister during exit.
  static CollectionStatPresentor* instance();

  void insertCollectionStatObj(CollectionStatObj* obj, int id);
  void removeCollectionStatObj(int id);
  void shareStats();
  void fillStats(Stats::PCollectionStatsList& list);

 private:
  CollectionStatPresentor() = default;
};
