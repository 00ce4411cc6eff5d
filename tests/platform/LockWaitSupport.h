#pragma once

// Helpers for tests that need a thread to be really blocked on a lock, or
// that must end with a failure instead of hanging when a lock deadlocks.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ThreadImpl.h"

namespace LockWaitSupport {

// The scheduler state letter of one of this process's threads ('R', 'S', ...).
inline char threadState(int tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold blanks; the state follows it.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits (up to a generous limit) until thread `tid` sleeps in the kernel,
// which for a thread that went straight into a lock call means it is queued
// on that lock.
inline bool waitUntilSleeping(int tid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (threadState(tid) == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs `body` on a thread of its own. When it has not finished after `limit`
// it is stuck for good (a deadlock can never be joined), so the test process
// ends with a failure rather than hanging until the test runner's time-out.
inline void runOrDie(const std::function<void()>& body, const char* what,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "DEADLOCK: %s did not finish\n", what);
    std::_Exit(3);
  }
  done.get();
}

// A thread that runs one write operation and is seen queued on the lock
// before the constructor returns (when the lock is taken by someone else).
class QueuedWriter {
 public:
  explicit QueuedWriter(std::function<void()> write)
      : thread([this, write] {
          tid = ZizoDude::ThreadImpl::getCurrentThreadIntId();
          write();
          finished = true;
        }) {
    while (tid == 0) std::this_thread::yield();
    queued = waitUntilSleeping(tid);
  }
  ~QueuedWriter() { join(); }

  // False when the writer never went to sleep (it was not stopped by a lock).
  bool isQueued() const { return queued; }
  bool isFinished() const { return finished; }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<int> tid{0};
  std::atomic<bool> finished{false};
  bool queued = false;
  std::thread thread;
};

}  // namespace LockWaitSupport
