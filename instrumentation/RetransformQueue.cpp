/*
 * Marks a class as blocked in its cache; one without a cache is left alone.
 */
#include "instrumentation/RetransformQueue.h"

#include "instrumentation/ClassCache.h"
#include "jvm/Class.h"

void RetransformQueue::addBlockedClass(Zor::Class& cls) {
  Zor::TypedStorage<ClassCache, Zor::Class, false> cache(cls.storage());
  if (cache != Zor::Null) cache->setState(ClassStates::Blocked);
}
