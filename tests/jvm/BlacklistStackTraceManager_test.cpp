// A publication whose Java arrays cannot be made hands the hashes it took
// out of pending back, instead of leaving them in a bucket from which they
// would later be reported as removed without ever having been added.

#include "FakeJni.h"
#include "LogLines.h"

#include "jvm/BlacklistStackTraceManager.h"
#include "jvm/VMInstance.h"

#include <gtest/gtest.h>

TEST(BlacklistStackTraceManager, HashesOfAFailedPublicationGoBackToPending) {
  fake::Jvm jvm;
  jvm.jniTable.NewLongArray = [](JNIEnv*, jsize) -> jlongArray { return nullptr; };
  Zor::Context ctx(&jvm.jni);
  ostrel_test::LogLines log;
  Zor::VM::Instance::inst()->registerLogCallback(&log);
  Zor::Classes::__BST::_initialized = true;

  Zor::BlacklistStackTraceManager manager;
  manager.setTimeoutMillis(1000);
  for (int i = 0; i < 100; ++i) manager.markStackHash(42);
  ASSERT_TRUE(manager.isPending(42));

  manager.handlePending(&ctx, 5000);
  EXPECT_TRUE(manager.isPending(42));
  EXPECT_EQ(manager.blacklisted(), 0u);
  EXPECT_EQ(log.lines.back(), "E0 BSTM: Failed to initialize array for Blacklist Stack Trace Manager");

  // Past the expiry the failed call would have set: still waiting to be
  // added, never in a bucket.
  manager.handlePending(&ctx, 7000);
  EXPECT_TRUE(manager.isPending(42));
  EXPECT_EQ(manager.blacklisted(), 0u);

  Zor::Classes::__BST::_initialized = false;
  Zor::VM::Instance::inst()->registerLogCallback(nullptr);
}
