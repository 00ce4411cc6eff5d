/*
 * Checks how an environment's folders are derived from its root path, and that building and
 * comparing such descriptions leaves the file system alone.
 */
#include "config/EnvPaths.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(EnvPathsTest, FoldersOfAnEnvironment) {
  EnvPaths user("user", "/h/.kavrin", true);
  EnvPaths shared("shared", "/opt/agent/shared", false);
  EXPECT_EQ(user.config(), fs::path("/h/.kavrin/conf"));
  EXPECT_EQ(user.locks(), fs::path("/h/.kavrin/locks"));
  EXPECT_EQ(user.logs(), fs::path("/h/.kavrin/logs"));
  EXPECT_EQ(user.cache(), fs::path("/h/.kavrin/cache"));
  EXPECT_EQ(shared.config(), fs::path("/opt/agent/shared/conf"));
  // With false as the third argument, logs and cache answer an empty path, while conf still lies
  // under the root.
  EXPECT_EQ(shared.logs(), fs::path());
  EXPECT_EQ(shared.cache(), fs::path());
  // Environments are equal when their folders are, whatever their names.
  EXPECT_TRUE(user == EnvPaths("other", "/h/.kavrin", false));
  EXPECT_FALSE(user == shared);
  EXPECT_FALSE(fs::exists("/h/.kavrin"));  // describing touches nothing
}
