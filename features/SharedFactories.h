#pragma once

// A feature's visitor factories are plain functions kept in the process's
// registry (AODIManager): the feature's first live instance registers them
// and its last one takes them out, so that a second application object
// (tests) never doubles a hook. Each feature counts its live instances in
// an atomic of its own.

#include <atomic>
#include <cstddef>

#include "instrumentation/AODIManager.h"

class SharedFactories {
 public:
  // Rows have the members cls, method, descriptor (text) and factory.
  template <class Row>
  static void join(std::atomic<int>& live, const Row* rows, size_t count) {
    if (live.fetch_add(1) == 0) apply(rows, count, true);
  }
  template <class Row>
  static void leave(std::atomic<int>& live, const Row* rows, size_t count) {
    if (live.fetch_sub(1) == 1) apply(rows, count, false);
  }

 private:
  template <class Row>
  static void apply(const Row* rows, size_t count, bool add) {
    AODIManager* registry = AODIManager::instance();
    for (size_t i = 0; i < count; ++i) {
      if (add) {
        registry->registerVisitorFactory(rows[i].cls, rows[i].method, rows[i].descriptor, rows[i].factory);
      } else {
        registry->unregisterVisitorFactory(rows[i].cls, rows[i].method, rows[i].descriptor, rows[i].factory);
      }
    }
  }
};
