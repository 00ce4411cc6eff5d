#include "platform/ProcessLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/FileSystemUtil.h"
#include "platform/LockFileOpen.h"

namespace ZizoDude {

namespace {

// Opens the lock file for reading and appending, never through a symbolic
// link; -1 unless it is a regular file of this user with one link (a hard
// link planted in a shared folder would let another name's owner see it).
int openOwnLockFile(const std::string& path, bool create, bool* created) {
  const int fd = openLockFile(path, O_RDWR | O_APPEND, create, created);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One attempt at the whole file's lock, without waiting.
bool lockFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether the name still leads to the locked file: an exclusive holder may
// have removed it (and another process made a new one) while this one
// waited.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

ProcessLock::~ProcessLock() {
  release();
}

std::unique_ptr<ProcessLock> ProcessLock::hold(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int fd = openOwnLockFile(path, true, nullptr);
    if (fd < 0) return nullptr;
    bool exclusive = lockFile(fd, F_WRLCK);
    const bool held = exclusive || ((errno == EAGAIN || errno == EACCES) && lockFile(fd, F_RDLCK));
    if (held && stillNamed(fd, path))
      return std::unique_ptr<ProcessLock>(new ProcessLock(path, fd, exclusive));
    const bool busy = held || errno == EAGAIN || errno == EACCES;
    ::close(fd);
    if (!busy || std::chrono::steady_clock::now() >= deadline) return nullptr;
    // A clean-up holds it exclusively for the time it takes to remove a few
    // files; or it removed the name just now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::unique_ptr<ProcessLock> ProcessLock::claim(const std::string& path, bool create, bool* created) {
  bool made = false;
  const int fd = openOwnLockFile(path, create, &made);
  if (created != nullptr) *created = made;
  if (fd < 0) return nullptr;
  if (!lockFile(fd, F_WRLCK) || !stillNamed(fd, path)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ProcessLock>(new ProcessLock(path, fd, true));
}

bool ProcessLock::share() {
  if (fd_ < 0 || !lockFile(fd_, F_RDLCK)) return false;
  exclusive_ = false;
  return true;
}

bool ProcessLock::tryExclusive() {
  if (fd_ < 0 || !lockFile(fd_, F_WRLCK)) return false;
  exclusive_ = true;
  return true;
}

std::string ProcessLock::read() const {
  std::string text;
  if (fd_ < 0) return text;
  char buffer[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

bool ProcessLock::append(const std::string& text) {
  return fd_ >= 0 && FileSystemUtil::writeAll(fd_, text.data(), text.size());
}

bool ProcessLock::rewrite(const std::string& text) {
  // The descriptor appends: after the truncation that is the file's start.
  return fd_ >= 0 && exclusive_ && ::ftruncate(fd_, 0) == 0 &&
         FileSystemUtil::writeAll(fd_, text.data(), text.size());
}

void ProcessLock::remove() {
  if (fd_ >= 0 && exclusive_) ::unlink(path_.c_str());
  release();
}

void ProcessLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  exclusive_ = false;
}

}  // namespace ZizoDude
