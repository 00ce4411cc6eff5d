#pragma once

// What the live suites of the snapshot encoders share: the set-up the agent
// makes before its first hit, and one hit's object pool for the tests that
// call an encoder directly rather than through a hit's walk.

#include <gtest/gtest.h>

#include "config/hits/HitErrorMonitor.h"
#include "hits/HitV5Details.h"
#include "hits/encoders/CartMonitor.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/IntrinsicManager.h"
#include "hits/encoders/ObjectPoolEncoder.h"
#include "instrumentation/ClassCache.h"
#include "jvm/Context.h"
#include "jvm/Unsafe.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/DiagLogger.h"
#include "protocol/messages/HitV5.pb.h"

namespace ostrel_test {

// The JVM layer with its tools, Unsafe, the class caches and the encoders
// of the JDK's well-known classes; call through ASSERT_NO_FATAL_FAILURE.
inline void initializeEncoders(Zor::Context& ctx) {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  ASSERT_TRUE(vm->enableTools());
  ASSERT_TRUE(vm->initialize(&ctx));
  ASSERT_TRUE(Zor::Unsafe::initialize(&ctx));
  ClassCache::initialize(nullptr);
  IntrinsicManager::initIntrinsics(&ctx, nullptr);
}

// One hit's details, budget, error list and object pool, in the order they
// need each other: the hit's message exists before the error monitor takes
// its list.
struct DirectEncoding {
  static bool ready(HitV5Details& hit) {
    hit.init();
    return true;
  }
  HitV5Details details;
  bool initialized = ready(details);
  CartMonitor cart;
  HitErrorMonitor errors{details.hit()->mutable_error_list()};
  DiagLogger diag;
  HitBabushka context{&details, &cart, nullptr, &errors, &diag};
  ObjectPoolEncoder pool{context};
};

}  // namespace ostrel_test
