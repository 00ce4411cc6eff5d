#include "platform/IPCFiles.h"

#include <mutex>

namespace {
// Set once at start-up, read by every lock afterwards; the mutex only keeps a
// late reader from seeing a half-assigned string.
std::mutex locksPathMutex;
std::string& locksPathValue() {
  static std::string* value = new std::string();  // never destroyed: used at exit
  return *value;
}
}  // namespace

void IPCFiles::setLocksPath(const std::string& dir) {
  std::lock_guard<std::mutex> lock(locksPathMutex);
  locksPathValue() = dir + "/";
}

std::string IPCFiles::locksPath() {
  std::lock_guard<std::mutex> lock(locksPathMutex);
  return locksPathValue();
}

std::string IPCFiles::lockPath(const std::string& name) {
  return locksPath() + name;
}

std::string IPCFiles::pipePath(const std::string& name) {
  return locksPath() + name;
}

std::string IPCFiles::toPath(const std::string& name) {
  return locksPath() + name;
}

bool IPCFiles::hasLocksPath() {
  std::lock_guard<std::mutex> lock(locksPathMutex);
  return !locksPathValue().empty();
}

void IPCFiles::clearLocksPath() {
  std::lock_guard<std::mutex> lock(locksPathMutex);
  locksPathValue().clear();
}
