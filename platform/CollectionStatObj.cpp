/*
 * Registers a collection's counters under its id while the object lives and updates them with
 * separate atomic steps.
 */
#include "platform/CollectionStatObj.h"

#include "platform/CollectionStatPresentor.h"

CollectionStatObj::CollectionStatObj(int id) : id(id) {
  CollectionStatPresentor::instance()->insertCollectionStatObj(this, id);
}

CollectionStatObj::~CollectionStatObj() {
  CollectionStatPresentor::instance()->removeCollectionStatObj(id);
}

// Each counter is loaded on its own, so a line printed while other threads work may mix moments.
void CollectionStatObj::printStats(std::stringstream& out) const {
  out << id << "(" << size.load() << "," << findCount.load() << "," << insertCount.load() << ","
      << eraseCount.load() << "," << reservedCount2.load() << "," << swapCount.load() << ","
      << reservedCount3.load() << "," << replaceCount.load() << ")"
      << ";";
}

void CollectionStatObj::countInsert(bool inserted) {
  insertCount.fetch_add(1);
  if (inserted) size.fetch_add(1);
}

void CollectionStatObj::countPut(bool added) {
  putCount.fetch_add(1);
  if (added) size.fetch_add(1);
}

void CollectionStatObj::countErase(int removed) {
  eraseCount.fetch_add(1);
  if (removed > 0) size.fetch_sub(removed);
}

// Replacing an absent key stores it, so the size grows just when nothing existed before.
void CollectionStatObj::countReplace(bool existed) {
  replaceCount.fetch_add(1);
  if (!existed) size.fetch_add(1);
}

void CollectionStatObj::countSwap(int newSize) {
  // Stored, not added: the swapped-in container's size takes the place of the old one.
  size.store(newSize);
  swapCount.fetch_add(1);
}
