#include "platform/CollectionStatPresentor.h"

CollectionStatPresentor* CollectionStatPresentor::instance() {
  // Leaked on purpose: a destructor here would run before the destructors of
  // static collections that still call removeCollectionStatObj.
  static CollectionStatPresentor* const single = new CollectionStatPresentor();
  return single;
}

void CollectionStatPresentor::insertCollectionStatObj(CollectionStatObj*, int) {}

void CollectionStatPresentor::removeCollectionStatObj(int) {}

void CollectionStatPresentor::shareStats() {}

void CollectionStatPresentor::fillStats(Stats::PCollectionStatsList&) {}
