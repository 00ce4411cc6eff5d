#include "platform/IPCLockImpl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/IPCFiles.h"
#include "platform/StdException.h"
#include "platform/TimerUtil.h"

namespace {

// Lock files sit in folders that other processes (and other users) can write
// to, so a planted symbolic link must not redirect the open: O_NOFOLLOW. The
// descriptor must not outlive an exec either, or a child program would keep
// the lock held after this process closed its own descriptor.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

int openExisting(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates the file only when it does not exist yet (O_EXCL), readable and
// writable by the owner alone.
bool createNew(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST;  // another process created it first: fine
  ::close(fd);
  return true;
}

int flockRetrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

IPCLockImpl::IPCLockImpl(const std::string& name, bool unused)
    : name_(name), path_(IPCFiles::lockPath(name)), fd_(-1), unused_(unused) {
  // Before the environments named the locks folder, the bare name would be
  // made in the JVM's working folder.
  if (!IPCFiles::hasLocksPath()) throw StdException("Failed creating file lock : " + name_);
  fd_ = createFileLock();
}

IPCLockImpl::IPCLockImpl(const std::string& dir, const std::string& name, bool unused)
    : name_(name), path_((std::filesystem::path(dir) / name).string()), fd_(-1), unused_(unused) {
  fd_ = createFileLock();
}

IPCLockImpl::~IPCLockImpl() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
}

int IPCLockImpl::createFileLock() {
  int fd = openExisting(path_);
  if (fd < 0 && errno == ENOENT && createNew(path_)) fd = openExisting(path_);
  if (fd < 0) throw StdException("Failed creating file lock : " + name_);
  return fd;
}

int IPCLockImpl::lockImpl() {
  return flockRetrying(fd_, LOCK_EX);
}

bool IPCLockImpl::lockImpl(unsigned long long ms) {
  const long long start = ZizoDude::TimerUtil::epochTimeMicros();
  if (tryLockImpl()) return true;
  for (;;) {
    const unsigned long long elapsed =
        static_cast<unsigned long long>(ZizoDude::TimerUtil::epochTimeMicros() - start);
    if (elapsed > ms * 1000ULL) return false;
    ::usleep(1);
    if (tryLockImpl()) return true;
  }
}

bool IPCLockImpl::tryLockImpl() {
  return flockRetrying(fd_, LOCK_EX | LOCK_NB) == 0;
}

int IPCLockImpl::unlockImpl() {
  return flockRetrying(fd_, LOCK_UN);
}

void IPCLockImpl::removeFileLock() {
  std::remove(path_.c_str());
}
