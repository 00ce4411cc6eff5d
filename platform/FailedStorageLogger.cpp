/*
 * Remembers reported keys under a mutex, so one thread per key gets to log, and does so after
 * releasing the lock.
 */
#include "platform/FailedStorageLogger.h"

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

void FailedStorageLogger::logFailedStorage(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reported_.insert(key).second) return;
  }
  ApplicationServices::logger().warning("Storage returned null for key: " + key);
}

FailedStorageLogger& FailedStorageLogger::shared() {
  static FailedStorageLogger logger;
  return logger;
}
