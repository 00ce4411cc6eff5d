// Before the JVM binds any Unsafe native, every accessor answers its safe
// default and no offset is known.

#include "jvm/Unsafe.h"
#include "jvm/Class.h"
#include "jvm/Handles.h"

#include <gtest/gtest.h>

TEST(UnsafeDefaults, UncapturedAccessorsAnswerTheirDefaults) {
  Zor::Unsafe* u = Zor::Unsafe::instance();
  ASSERT_FALSE(u->captured());
  Zor::Object none(nullptr, nullptr, false);
  EXPECT_EQ(u->getInt(none, 16), -1);
  EXPECT_EQ(u->getInt(nullptr, nullptr, 16), -1);
  EXPECT_EQ(u->getChar(none, 16), 0xFFFF);
  EXPECT_EQ(u->getByte(none, 16), -1);
  EXPECT_EQ(u->getShort(none, 16), -1);
  EXPECT_EQ(u->getLong(none, 16), -1);
  EXPECT_EQ(u->getDouble(none, 16), -1.0);
  EXPECT_FALSE(u->getBoolean(none, 16));
  EXPECT_FALSE(u->getBoolean(nullptr, nullptr, 16));
  EXPECT_EQ(u->getObject(nullptr, nullptr, 16), nullptr);
  u->putBoolean(none, 16, true);  // nothing to write through, nothing written
  u->putInt(none, 16, 5);
  EXPECT_EQ(u->objectFieldOffset(Zor::Class::invalid, none), -1);
  EXPECT_EQ(u->arrayBaseOffset(Zor::Class::invalid), -1);
  EXPECT_EQ(u->arrayIndexScale(Zor::Class::invalid), -1);
  EXPECT_EQ(u->pendingBinds(), 0u);
}
