/*
 * Checks the function that opens a lock file, makes it when asked, and reports whether this call
 * created it. Failure is a result of -1 with the reason in errno, which is read before other
 * system calls are made.
 */
#include "platform/LockFileOpen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TempFolder.h"

namespace {

struct OpenCase {
  const char* name;
  bool exists;
  bool create;
  bool opens;
  bool created;
};

}  // namespace

TEST(LockFileOpen, OpensOrMakesTheFileForTheOwnerAloneAndSaysWhoMadeIt) {
  const OpenCase cases[] = {
      {"missing, made", false, true, true, true},
      {"missing, not asked to make it", false, false, false, false},
      {"there, opened as it is", true, true, true, false},
      {"there, opened without making", true, false, true, false},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("held.lock");
    if (c.exists) {
      // Mode 0640 differs from the 0600 given to a new file, so the mode check further down shows
      // that an existing file keeps its permissions.
      const int made = ::open(path.c_str(), O_CREAT | O_WRONLY, 0640);
      ASSERT_GE(made, 0);
      ::close(made);
    }
    bool created = false;
    const int fd = ZizoDude::openLockFile(path, O_RDWR, c.create, &created);
    EXPECT_EQ(fd >= 0, c.opens);
    EXPECT_EQ(created, c.created);
    if (fd < 0) {
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    // Not inherited by a program this process runs.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.exists ? 0640u : 0600u);
    ::close(fd);
  }
}

// The link's target does not exist, so following it with create set would make that file. ELOOP is
// what a no-follow open reports for a link, and it is expected with and without create.
TEST(LockFileOpen, ASymbolicLinkInItsPlaceIsNotFollowedNorReplaced) {
  TempFolder folder;
  const std::string target = folder.file("elsewhere");
  const std::string path = folder.file("held.lock");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  for (bool create : {false, true}) {
    EXPECT_EQ(ZizoDude::openLockFile(path, O_RDWR, create), -1);
    EXPECT_EQ(errno, ELOOP);
  }
  struct stat info {};
  EXPECT_NE(::stat(target.c_str(), &info), 0) << "the link's target was made";
}
