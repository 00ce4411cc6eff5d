#pragma once

// Verbose diagnostics: when switched on at start-up, entries and the Java
// stacks they mention are queued by any thread and written by the worker
// thread to two files in the agent log folder,
//   diag-logs-<pid>-<millis>.verbose.log and diag-stacks-<pid>-<millis>.verbose.log.
// The JVM layer reaches it through its diagnostics callback.

#include "jvm/Callbacks.h"
#include "platform/LockFreeQueue.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <string>

class DiagVerboseLogger : public Zor::DiagLoggerCallback {
 public:
  DiagVerboseLogger() = default;
  DiagVerboseLogger(const DiagVerboseLogger&) = delete;
  DiagVerboseLogger& operator=(const DiagVerboseLogger&) = delete;
  // Writes what is still queued, then closes the files.
  ~DiagVerboseLogger() override;

  // Turns verbose diagnostics on when either switch says so; false when
  // they are off or a file cannot be created (then neither file is left).
  bool init();
  bool enabled() const { return enabled_.load(); }

  // Creates the file name in the agent log folder, never over an existing
  // file or through a link, readable by the owner only; its path in
  // `madePath` when given.
  bool initFile(const std::string& name, FILE** out, std::string* madePath = nullptr);
  void log(const std::string& text);
  void log(const std::string& text, LockFreeQueue<std::string>* queue);
  void logStack(long long hash, const std::string& stackText);
  // Writes both queues to their files (the worker thread only).
  void flush();
  static void flushToFile(FILE* file, const std::list<std::string>& lines);

  // The JVM layer's diagnostics callback.
  void* createLoggerObject() override;
  void flushAndDeleteLoggerObject(void* object) override;
  void logToDiag(void* object, int value) override;
  void logToDiag(void* object, long long value) override;
  void logToDiag(void* object, const char* text) override;
  void logToDiag(void* object, Zor::Stack& stack) override;

  const std::string& logsPath() const { return logsPath_; }
  const std::string& stacksPath() const { return stacksPath_; }

 private:
  std::atomic<bool> enabled_{false};
  LockFreeQueue<std::string> logs_;
  LockFreeQueue<std::string> stacks_;
  FILE* logsFile_ = nullptr;
  FILE* stacksFile_ = nullptr;
  std::string logsPath_;
  std::string stacksPath_;
};
