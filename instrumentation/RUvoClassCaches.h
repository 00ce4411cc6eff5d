/*
 * Adapts the class-load manager to the RUvoServices interface, so that callers depend on that
 * interface alone. It holds no lists of its own.
 */
#pragma once

#include "core/worker/RUvoServices.h"

class ClassLoadManager;

// The retransformation manager's view of the class caches and of the
// class-load manager's lists.
class RUvoClassCaches : public RUvoServices {
 public:
  // Only a reference is stored: the manager must outlive this object.
  explicit RUvoClassCaches(ClassLoadManager& classLoad) : classLoad_(classLoad) {}

  bool withRecord(Zor::Class& cls, const std::function<void(Record&)>& use) override;
  Zor::Vector<Zor::Class> findRUvoPendingClasses(Zor::Context* ctx) override;
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context* ctx) override;
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context* ctx, ClassStates::Value state) override;
  void retransformLoaderPendingClasses(Zor::Context* ctx) override;
  void closeClassFiles() override;

 private:
  ClassLoadManager& classLoad_;
};
