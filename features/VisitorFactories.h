#pragma once

// A feature's code-visitor factories in the process's registry (used with
// the capture engine on). They are plain functions kept there while any
// instance of the feature lives: the first instance registers them and the
// last one takes them out, so that a second application object (tests)
// never doubles a hook.

#include <atomic>
#include <cstddef>

#include "instrumentation/AODIManager.h"

struct VisitorFactoryRow {
  const char* cls;
  const char* method;
  const char* descriptor;
  AODIManager::VisitorFactory factory;
};

class VisitorFactories {
 public:
  // rows (count of them, in registration order) and the feature's count of
  // live instances outlive every instance.
  VisitorFactories(const VisitorFactoryRow* rows, size_t count, std::atomic<int>& live);
  ~VisitorFactories();
  VisitorFactories(const VisitorFactories&) = delete;
  VisitorFactories& operator=(const VisitorFactories&) = delete;

 private:
  void apply(bool add) const;

  const VisitorFactoryRow* rows_;
  size_t count_;
  std::atomic<int>& live_;
};
