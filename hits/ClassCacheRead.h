#pragma once

#include "instrumentation/ClassCache.h"
#include "jvm/Storage.h"

namespace Zor {
class Class;
}

// A class's native record, held: the handle keeps the record's storage block
// referenced, so the record stays valid while it is read even if the class is
// unloaded meanwhile. Never keep a bare ClassCache pointer past the handle.
using ClassCacheHandle = Zor::TypedStorage<ClassCache, Zor::Class, false>::Shared;

// The record of cls (built on first use); an empty handle when the class has
// none, which is logged once per class through FailedStorageLogger.
ClassCacheHandle readClassCache(Zor::Class& cls);
