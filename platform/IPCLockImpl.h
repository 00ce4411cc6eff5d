#pragma once

#include <string>

// One lock file and its open descriptor, locked with flock. The lock is an
// advisory whole-file lock of the open file description: it excludes other
// processes and other descriptors of the same file in this process, and it
// goes away when the descriptor is closed (also when the process dies, so a
// crashed holder never leaves the file locked).
class IPCLockImpl {
 public:
  // The lock file in the locks folder (IPCFiles::lockPath). Throws StdException
  // "Failed creating file lock : <name>" when it can be neither opened nor
  // created.
  IPCLockImpl(const std::string& name, bool unused);
  // The lock file dir/name.
  IPCLockImpl(const std::string& dir, const std::string& name, bool unused);
  ~IPCLockImpl();
  IPCLockImpl(const IPCLockImpl&) = delete;
  IPCLockImpl& operator=(const IPCLockImpl&) = delete;

  // Opens the lock file, creating it when missing; the descriptor.
  int createFileLock();
  // Blocks until the lock is held; the flock result (0 when held).
  int lockImpl();
  // Tries until the lock is held or ms milliseconds have passed; true when
  // held. A time-out of 0 still makes one attempt.
  bool lockImpl(unsigned long long ms);
  // One attempt; true when held.
  bool tryLockImpl();
  // The flock result of the release.
  int unlockImpl();
  // Deletes the lock file.
  void removeFileLock();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
  int fd_;
  bool unused_;  // given by every caller as false and read by nobody
};
