/*
 * Gives retransformation code access to class state without exposing the manager behind it.
 * Per-class data is read from the cache in the class's own storage, while work on pending classes
 * and class files is forwarded unchanged to the class-load manager.
 */
#include "instrumentation/RUvoClassCaches.h"

#include "instrumentation/ClassCache.h"
#include "instrumentation/ClassLoadManager.h"
#include "jvm/Class.h"

bool RUvoClassCaches::withRecord(Zor::Class& cls, const std::function<void(Record&)>& use) {
  Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
  // For a class without a cache the callback is not run, and false says so.
  if (cache == Zor::Null) return false;
  Record record{cache->state, cache->name, cache->loaderIndex};
  // The record is a local, so the callback must not keep a reference to it.
  use(record);
  return true;
}

Zor::Vector<Zor::Class> RUvoClassCaches::findRUvoPendingClasses(Zor::Context* ctx) {
  return classLoad_.findRUvoPendingClasses(ctx);
}

Zor::Vector<Zor::Class> RUvoClassCaches::removeInstrumentedClasses(Zor::Context* ctx) {
  return classLoad_.removeInstrumentedClasses(ctx);
}

Zor::Vector<Zor::Class> RUvoClassCaches::removeInstrumentedClasses(Zor::Context* ctx,
                                                                   ClassStates::Value state) {
  return classLoad_.removeInstrumentedClasses(ctx, state);
}

void RUvoClassCaches::retransformLoaderPendingClasses(Zor::Context* ctx) {
  classLoad_.retransformLoaderPendingClasses(ctx);
}

void RUvoClassCaches::closeClassFiles() {
  classLoad_.closeFiles();
}
