// The load-time JVM check looks at the libraries loaded into the process.
// Loading a library cannot be undone, so each case runs in a child process.
#include "config/java/JVMDetectorImpl.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const char* const kHotSpotLibrary = OSTREL_JDK17_HOME "/lib/server/libjvm.so";
// A "libjvm.so" that defines Apple's own JVM entry, built with the loader's tests.
const char* const kAppleJvmLibrary = OSTREL_BINARY_DIR "/tests/loader/agents/apple/libjvm.so";

// Exit codes of the child.
enum : int { AS_EXPECTED = 0, NOT_AS_EXPECTED = 1, NOT_LOADED = 4 };

}  // namespace

TEST(JVMDetectorImpl, TheLoadedJvmLibraryDecides) {
  struct Case {
    const char* name;
    // nullptr: no JVM library is loaded.
    const char* library;
    bool compatible;
    std::string reason;
  } cases[] = {
      {"no JVM library", nullptr, false, "non-HotSpot JVM"},
      {"HotSpot", kHotSpotLibrary, true, "untouched"},
      {"Apple's JVM", kAppleJvmLibrary, false, "Apple custom JVM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.library != nullptr && !std::filesystem::exists(c.library)) {
      ADD_FAILURE() << "not built or not installed: " << c.library;
      continue;
    }
    pid_t child = ::fork();
    if (child == 0) {
      if (c.library != nullptr && ::dlopen(c.library, RTLD_LAZY | RTLD_LOCAL) == nullptr) ::_exit(NOT_LOADED);
      std::string reason = "untouched";
      bool compatible = JVMDetectorImpl::isCompatibleJvm(reason);
      ::_exit(compatible == c.compatible && reason == c.reason ? AS_EXPECTED : NOT_AS_EXPECTED);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), AS_EXPECTED);
  }
}
