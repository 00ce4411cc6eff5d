#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform/LockyStlQueueImpl.h"

namespace Zor {
class Loader;
}
class ClassCache;

// A diagnostic log of class loads and unloads in a file of its own,
// "clm-<pid>-<ms>.verbose.log" in the agent's logging folder. Lines are
// queued by the class-loading threads and written by the worker thread.
class CLMVerboseLogger {
 public:
  CLMVerboseLogger();
  // The file is left open: the logger lives as long as the process.
  ~CLMVerboseLogger() = default;
  CLMVerboseLogger(const CLMVerboseLogger&) = delete;
  CLMVerboseLogger& operator=(const CLMVerboseLogger&) = delete;

  // Opens the file in the logging folder and queues "Start."; false when
  // it cannot be opened.
  bool init();
  bool init(const std::string& dir);

  void enqueueMessage(const std::string& message);
  void logClassLoad(Zor::Loader& loader, const std::string& internalName, bool newClass, int byteCount);
  void logClassLoad(int loaderIndex, const std::string& internalName, bool newClass, int byteCount);
  void logUnloadedClass(const ClassCache* cache);
  void logFlushBatch(int count);
  // Writes the queued lines.
  void flush();

  const std::string& path() const { return path_; }

 private:
  FILE* file_ = nullptr;
  std::unique_ptr<LockyStlQueueImpl<std::string>> queue_;
  std::string path_;
};
