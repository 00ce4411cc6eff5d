// The subtype memory of the class-load pipeline.

#include "jvm/TypeValidator.h"

#include <gtest/gtest.h>

using ZizoDude::LocalStorageMap;
using Zor::TypeValidator;

namespace {

bool recorded(LocalStorageMap& map, int loaderId, const std::string& name) {
  return map.find(static_cast<unsigned long long>(
             static_cast<long long>(TypeValidator::generateKey(loaderId, name)))) != nullptr;
}

}  // namespace

TEST(TypeValidator, KeyHashesTheDecimalLoaderIdFollowedByTheName) {
  // The loader id and the name are joined without a separator.
  EXPECT_EQ(TypeValidator::generateKey(12, "3x"), TypeValidator::generateKey(1, "23x"));
  EXPECT_EQ(TypeValidator::generateKey(-1, "a"), TypeValidator::generateKey(-1, "a"));
  EXPECT_NE(TypeValidator::generateKey(1, "a"), TypeValidator::generateKey(2, "a"));
  EXPECT_NE(TypeValidator::generateKey(-1, "a"), TypeValidator::generateKey(1, "a"));
  // Pinned: the keys are shared with the instrumentation engine's maps.
  EXPECT_EQ(TypeValidator::generateKey(-2, TypeValidator::THROWABLE), -1097891864);
}

TEST(TypeValidator, NegativeKeysAreSignExtended) {
  LocalStorageMap map;
  int loaderId = 0;
  while (TypeValidator::generateKey(loaderId, "p/Neg") >= 0) ++loaderId;
  TypeValidator::add(map, loaderId, "p/Neg");
  unsigned long long key = 0;
  ASSERT_EQ(map.fillArrayWithKeys(&key, 1), 1);
  EXPECT_EQ(key >> 32, 0xFFFFFFFFULL);
}

TEST(TypeValidator, TheTypeAndItsSubclassesAreRecordedInLoadOrder) {
  LocalStorageMap map;
  const std::string type = TypeValidator::THROWABLE;
  EXPECT_TRUE(TypeValidator::isOfType(map, -2, type, -2, "java/lang/Object", type));
  EXPECT_TRUE(recorded(map, -2, type));
  EXPECT_TRUE(TypeValidator::isOfType(map, -2, "java/lang/Exception", -2, type, type));
  EXPECT_TRUE(TypeValidator::isOfType(map, 3, "app/Failure", -2, "java/lang/Exception", type));
  EXPECT_TRUE(TypeValidator::isOfType(map, 3, "app/DeepFailure", 3, "app/Failure", type));
  EXPECT_TRUE(recorded(map, 3, "app/DeepFailure"));
  // The same name under another loader is another class.
  EXPECT_FALSE(TypeValidator::isOfType(map, 4, "app/Other", 4, "app/Failure", type));
  EXPECT_FALSE(recorded(map, 4, "app/Other"));
  EXPECT_FALSE(TypeValidator::isOfType(map, 3, "app/Plain", -2, "java/lang/Object", type));
  // Asked again later (a redefinition), a recorded class still answers true
  // whatever superclass is given.
  EXPECT_TRUE(TypeValidator::isOfType(map, 3, "app/Failure", 9, "unknown/Super", type));
  EXPECT_EQ(map.size(), 4);
}

TEST(TypeValidator, DirectSubclassCountsWhenTheTypeWasNeverAsked) {
  // The JDK's own types load before the hook sees classes when the agent
  // attaches late; their direct subclasses are still of the type.
  LocalStorageMap map;
  EXPECT_TRUE(TypeValidator::isOfType(map, 5, "app/MyLoader", -2, TypeValidator::CLASS_LOADER,
                                      TypeValidator::CLASS_LOADER));
  EXPECT_TRUE(
      TypeValidator::isOfType(map, 5, "app/SubLoader", 5, "app/MyLoader", TypeValidator::CLASS_LOADER));
  // A class first asked about before its superclass was recorded answers false.
  EXPECT_FALSE(TypeValidator::isOfType(map, 5, "app/Orphan", 5, "app/Unseen", TypeValidator::CLASS_LOADER));
}
