#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/IPCLock.h"
#include "platform/IPCScopedLock.h"

// A child process that holds a lock of its own (its own descriptor, as a
// second JVM would) until the parent lets it go.
class LockHolder {
 public:
  // releaseAfterMs >= 0: the child lets go by itself after that long, and
  // writes one byte to the "released" pipe just before it exits.
  LockHolder(const std::string& dir, const std::string& name, int releaseAfterMs = -1) {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0 || ::pipe(released_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(go_[1]);
      ::close(released_[0]);
      char byte = 0;
      try {
        IPCLock lock(dir, name, false);
        IPCScopedLock held(lock);
        byte = held.isLocked() ? 'L' : 'F';
        ssize_t ignored = ::write(ready_[1], &byte, 1);
        if (releaseAfterMs >= 0) {
          ::usleep(static_cast<useconds_t>(releaseAfterMs) * 1000);
        } else {
          ignored = ::read(go_[0], &byte, 1);
        }
        ignored = ::write(released_[1], "R", 1);
        (void)ignored;
      } catch (...) {
        ssize_t ignored = ::write(ready_[1], "E", 1);
        (void)ignored;
      }
      // _exit: the child must not run the test framework's exit handlers. The
      // kernel closes the descriptor, which releases the lock.
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(go_[0]);
    ::close(released_[1]);
    char byte = 0;
    if (::read(ready_[0], &byte, 1) == 1) state_ = byte;
  }
  ~LockHolder() { finish(); }

  bool holding() const { return state_ == 'L'; }
  // Lets the child go and waits until it is gone.
  void finish() {
    if (pid_ <= 0) return;
    ssize_t ignored = ::write(go_[1], "G", 1);
    (void)ignored;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // True once the child has announced that it lets go.
  bool announcedRelease() {
    char byte = 0;
    int flags = ::fcntl(released_[0], F_GETFL);
    ::fcntl(released_[0], F_SETFL, flags | O_NONBLOCK);
    return ::read(released_[0], &byte, 1) == 1 && byte == 'R';
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  int released_[2] = {-1, -1};
  pid_t pid_ = -1;
  char state_ = 0;
};
