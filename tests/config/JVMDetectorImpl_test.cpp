// The load-time JVM check looks at the libraries loaded into the process;
// loading HotSpot's library cannot be undone, so that case runs in a child.
#include "config/JVMDetectorImpl.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const char* const kHotSpotLibrary = OSTREL_JDK17_HOME "/lib/server/libjvm.so";

}  // namespace

TEST(JVMDetectorImpl, WithoutAHotSpotLibraryTheJvmIsRefused) {
  ASSERT_EQ(::dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD), nullptr) << "this test process loaded HotSpot";
  std::string reason = "unset";
  EXPECT_FALSE(JVMDetectorImpl::isCompatibleJvm(reason));
  EXPECT_EQ(reason, "non-HotSpot JVM");
}

TEST(JVMDetectorImpl, HotSpotsLibraryLoadedIsCompatible) {
  if (!std::filesystem::exists(kHotSpotLibrary)) GTEST_SKIP() << "no HotSpot library at " << kHotSpotLibrary;
  pid_t child = ::fork();
  if (child == 0) {
    if (::dlopen(kHotSpotLibrary, RTLD_LAZY | RTLD_LOCAL) == nullptr) ::_exit(4);
    std::string reason = "untouched";
    bool compatible = JVMDetectorImpl::isCompatibleJvm(reason);
    ::_exit(compatible && reason == "untouched" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: HotSpot's library did not load; 1: the check refused it";
}
