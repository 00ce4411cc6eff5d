#pragma once

#include <mutex>
#include <set>
#include <string>

// Warns once per key when the native storage of a class or method was not
// found. One per application.
class FailedStorageLogger {
 public:
  FailedStorageLogger() = default;
  FailedStorageLogger(const FailedStorageLogger&) = delete;
  FailedStorageLogger& operator=(const FailedStorageLogger&) = delete;

  // Writes "Storage returned null for key: " + key the first time.
  void logFailedStorage(const std::string& key);

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
};
