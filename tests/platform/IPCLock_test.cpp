/*
 * Exercises file locks shared between processes: how a lock name becomes a path, how the lock file
 * is made or opened, and how a scope takes and releases the lock. IPCFiles keeps the locks folder
 * as process-wide state, so a test that builds an IPCLock from a name alone has to set or clear it
 * first; the other constructor takes the folder directly. IPCScopedLock works on an IPCLock that
 * outlives it, tries to lock as soon as it is built and tells the outcome through isLocked().
 * LockHolder provides the competing process.
 */
#include "platform/IPCLock.h"
#include "platform/IPCFiles.h"
#include "platform/IPCScopedLock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "LockHolder.h"
#include "TempFolder.h"
#include "platform/StdException.h"

namespace {

// The descriptor number of the open file at path in this process, or -1.
int descriptorOf(const std::string& path) {
  // On Linux each open descriptor appears in /proc/self/fd as a link to its file, so the first
  // number whose link reads as path is the answer. Numbers from 1024 up are not searched.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so the string is built from the returned length; a number
    // that is not open gives -1 and is passed over.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) return fd;
  }
  return -1;
}

}  // namespace

// Folder and name are joined by one slash with no tidying: a trailing slash is doubled, and an
// empty folder gives a path in the root directory.
TEST(IPCFiles, PathsAreTheLocksFolderAndTheNameRunTogether) {
  struct Case {
    std::string dir;
    std::string expected;
  } cases[] = {
      {"/var/env/locks", "/var/env/locks/filters.lock"},
      {"/var/env/locks/", "/var/env/locks//filters.lock"},
      {"", "/filters.lock"},
  };
  for (const Case& c : cases) {
    IPCFiles::setLocksPath(c.dir);
    EXPECT_EQ(IPCFiles::lockPath("filters.lock"), c.expected) << c.dir;
    EXPECT_EQ(IPCFiles::pipePath("filters.lock"), c.expected) << c.dir;
    EXPECT_EQ(IPCFiles::toPath("filters.lock"), c.expected) << c.dir;
  }
}

// The working folder is moved to an empty one so that a file made from the bare relative name
// would be seen. The locks path is cleared because an earlier test in the same process may have
// set it.
TEST(IPCLock, ALockByNameBeforeTheLocksFolderIsKnownIsRefused) {
  TempFolder folder;
  const std::string before = std::filesystem::current_path().string();
  std::filesystem::current_path(folder.path());
  IPCFiles::clearLocksPath();
  try {
    IPCLock lock("early.lock", false);
    // FAIL would return from the test here and leave the process in the temporary folder;
    // ADD_FAILURE lets the restoring line below run.
    ADD_FAILURE() << "a lock was made without a locks folder";
  } catch (const StdException& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed creating file lock : early.lock"));
  }
  // Nothing was made in the working folder.
  EXPECT_FALSE(std::filesystem::exists(folder.file("early.lock")));
  std::filesystem::current_path(before);
  IPCFiles::setLocksPath(folder.path());
  IPCLock later("early.lock", false);
  EXPECT_TRUE(std::filesystem::exists(folder.file("early.lock")));
}

TEST(IPCLock, EachLockFileOfTheEnvironmentIsCreatedEmptyForTheOwnerAlone) {
  TempFolder folder;
  IPCFiles::setLocksPath(folder.path());
  for (const char* name :
       {"settings.lock", "temp.settings.lock", "entry-points.lock", "filters.lock", "data-redaction.lock"}) {
    const std::string path = folder.file(name);
    ASSERT_FALSE(std::filesystem::exists(path));
    IPCLock lock(name, false);
    EXPECT_EQ(lock.path(), folder.path() + "/" + name);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    // A usual umask such as 022 takes nothing from 0600, so the exact comparison holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(info.st_size, 0) << name;
    IPCScopedLock held(lock);
    EXPECT_TRUE(held.isLocked()) << name;
  }
}

TEST(IPCLock, AnExistingLockFileIsOpenedAsItIsAndKeptOnDisk) {
  TempFolder folder;
  { std::ofstream(folder.file("filters.lock")) << "kept"; }
  {
    IPCLock lock(folder.path(), "filters.lock", false);
    EXPECT_EQ(lock.path(), folder.file("filters.lock"));
    IPCScopedLock held(lock);
    EXPECT_TRUE(held.isLocked());
  }
  // Read after the IPCLock is gone: neither opening may truncate the file nor destruction remove
  // it.
  std::ifstream in(folder.file("filters.lock"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");
}

TEST(IPCLock, APlantedSymbolicLinkIsNotFollowed) {
  TempFolder folder;
  const std::string victim = folder.file("victim");
  { std::ofstream(victim) << "data"; }
  ASSERT_EQ(::symlink(victim.c_str(), folder.file("settings.lock").c_str()), 0);
  // This link dangles, so following it while creating would make a new file; the link above leads
  // to a file that exists.
  ASSERT_EQ(::symlink(folder.file("created-by-link").c_str(), folder.file("filters.lock").c_str()), 0);

  for (const char* name : {"settings.lock", "filters.lock"}) {
    try {
      IPCLock lock(folder.path(), name, false);
      FAIL() << "a lock through a symbolic link was opened: " << name;
    } catch (const StdException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Failed creating file lock : ") + name);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder.file("created-by-link")));
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
}

TEST(IPCLock, AMissingFolderFailsWithTheLockName) {
  TempFolder folder;
  try {
    IPCLock lock(folder.file("no-such-folder"), "entry-points.lock", false);
    FAIL() << "no exception";
  } catch (const StdException& e) {
    EXPECT_STREQ(e.what(), "Failed creating file lock : entry-points.lock");
  }
}

TEST(IPCLock, ALockHeldByAnotherProcessBlocksUntilThatProcessExits) {
  TempFolder folder;
  LockHolder child(folder.path(), "settings.lock");
  ASSERT_TRUE(child.holding());

  IPCLock lock(folder.path(), "settings.lock", false);
  EXPECT_FALSE(lock.tryLockImpl());
  {
    IPCScopedLock none(lock, 0);  // a time-out of 0 makes one attempt
    EXPECT_FALSE(none.isLocked());
  }
  // A scope that timed out stays usable: while it is not held, try_lock() and lock() report
  // failure by their result instead of throwing, and the same scope gets the lock once the child
  // is gone.
  IPCScopedLock scope(lock, 20);
  EXPECT_FALSE(scope.isLocked());
  EXPECT_FALSE(scope.try_lock());
  EXPECT_FALSE(scope.lock(20));
  EXPECT_FALSE(scope.isLocked());

  child.finish();  // exiting closes the child's descriptor
  EXPECT_TRUE(scope.try_lock());
  EXPECT_TRUE(scope.isLocked());
}

TEST(IPCLock, TheBlockingFormWaitsForTheHolderToLetGo) {
  TempFolder folder;
  LockHolder child(folder.path(), "data-redaction.lock", 150);
  ASSERT_TRUE(child.holding());
  IPCLock lock(folder.path(), "data-redaction.lock", false);
  IPCScopedLock held(lock);
  EXPECT_TRUE(held.isLocked());
  // The child announces the release before it exits, so by the time the lock
  // was granted the announcement is there.
  EXPECT_TRUE(child.announcedRelease());
}

// flock belongs to the open file, not to the process, so two IPCLock objects on one path compete
// just as two processes would.
TEST(IPCLock, TwoDescriptorsInOneProcessExcludeEachOther) {
  TempFolder folder;
  IPCLock first(folder.path(), "filters.lock", false);
  IPCLock second(folder.path(), "filters.lock", false);
  IPCScopedLock held(first);
  ASSERT_TRUE(held.isLocked());
  {
    IPCScopedLock timedOut(second, 5);
    EXPECT_FALSE(timedOut.isLocked());
  }
  // The timed-out scope released nothing: a third descriptor still waits.
  IPCLock third(folder.path(), "filters.lock", false);
  EXPECT_FALSE(third.tryLockImpl());
  EXPECT_EQ(held.unlock(), 0);
  EXPECT_TRUE(third.tryLockImpl());
}

TEST(IPCScopedLock, MisuseThrowsTheTwoMessages) {
  TempFolder folder;
  IPCLock lock(folder.path(), "temp.settings.lock", false);
  IPCScopedLock scope(lock);
  ASSERT_TRUE(scope.isLocked());
  const std::string locked = "Can't lock a lock which is locked";
  // The inner handler checks the text and throws again; without the rethrow EXPECT_THROW would see
  // no exception and fail.
  EXPECT_THROW(
      try { scope.lock(); } catch (const StdException& e) {
        EXPECT_EQ(e.what(), locked);
        throw;
      },
      StdException);
  EXPECT_THROW(
      try { scope.lock(10); } catch (const StdException& e) {
        EXPECT_EQ(e.what(), locked);
        throw;
      },
      StdException);
  EXPECT_THROW(
      try { scope.try_lock(); } catch (const StdException& e) {
        EXPECT_EQ(e.what(), locked);
        throw;
      },
      StdException);
  EXPECT_EQ(scope.unlock(), 0);
  EXPECT_THROW(
      try { scope.unlock(); } catch (const StdException& e) {
        EXPECT_STREQ(e.what(), "Can't unlock a lock which is unlocked");
        throw;
      },
      StdException);
  // Locking again shows that the refused unlock left the scope's state intact.
  EXPECT_EQ(scope.lock(), 0);
  EXPECT_TRUE(scope.isLocked());
}

TEST(IPCScopedLock, AFailedFlockIsNotReportedAsHeld) {
  TempFolder folder;
  IPCLock lock(folder.path(), "settings.lock", false);
  // The path is compared with the resolved one the kernel reports, so this finds nothing if the
  // temporary folder is reached through a symbolic link.
  const int fd = descriptorOf(folder.file("settings.lock"));
  ASSERT_GE(fd, 0);
  // Take the descriptor away behind the lock's back: every flock now fails.
  ASSERT_EQ(::close(fd), 0);
  {
    IPCScopedLock scope(lock);
    EXPECT_FALSE(scope.isLocked());
    EXPECT_NE(scope.lock(), 0);
    EXPECT_FALSE(scope.isLocked());
    EXPECT_THROW(scope.unlock(), StdException);
  }
  // Give the number back to something harmless before the lock closes it.
  const int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  // open returns the lowest free number, which may be fd itself; closing devNull then would take
  // away the very descriptor being restored.
  if (devNull != fd) {
    ASSERT_EQ(::dup2(devNull, fd), fd);
    ::close(devNull);
  }
}
