#pragma once

#include <string>
#include <thread>

// The base of the agent's own long-lived threads, the watchdog and the
// worker. A thread is started at most once (the subclasses keep a started
// flag) and never joined at shutdown: the application waits for each loop's
// end report instead.
class BaseThread {
 public:
  virtual ~BaseThread();
  BaseThread() = default;
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // Creates the native thread on runThread(this). Starting a thread object
  // that still holds a running thread terminates the process, as assigning
  // onto a joinable std::thread does; callers guard with their own flag.
  void startThread();
  // Waits for the thread to end (the worker's stop with join).
  void joinThread();

  // The thread body.
  virtual void run() = 0;

  // The guarded-step convention of the loops: runs `step`, and on any
  // exception writes the error line PREFIX + " " + STEP + " failed. Reason: "
  // + reason (or the line without a step name when `step` is empty) and
  // returns false.
  template <typename Step>
  static bool guarded(const char* prefix, const char* step, Step&& body);
  static std::string failureLine(const char* prefix, const char* step, const std::string& reason);
  // The reason text of the exception being handled: a Poco exception's
  // display text, a standard exception's what(), else "Unknown.".
  static std::string currentReason();
  static void logFailure(const std::string& line);

 private:
  std::thread thread_;
};

void runThread(BaseThread* thread);
void* runPThread(void* thread);

template <typename Step>
bool BaseThread::guarded(const char* prefix, const char* step, Step&& body) {
  try {
    body();
    return true;
  } catch (...) {
    logFailure(failureLine(prefix, step, currentReason()));
    return false;
  }
}
