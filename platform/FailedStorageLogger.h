#pragma once

#include <mutex>
#include <set>
#include <string>

namespace Zor {
class Class;
class Method;
}  // namespace Zor

// Warns once per key when the native storage of a class or method was not
// found. One per application: shared() is the one the agent's layers use.
class FailedStorageLogger {
 public:
  FailedStorageLogger() = default;
  static FailedStorageLogger& shared();
  FailedStorageLogger(const FailedStorageLogger&) = delete;
  FailedStorageLogger& operator=(const FailedStorageLogger&) = delete;

  // Writes "Storage returned null for key: " + key the first time.
  void logFailedStorage(const std::string& key);
  // The same for the key of a class or of a method. These two and the key
  // builders are defined with the JVM layer (jvm/FailedStorageKeys.cpp),
  // which their callers link anyway.
  void logFailedStorage(Zor::Class& cls);
  void logFailedStorage(Zor::Method& method);

  // "com/acme/Main(3)": the internal name and the defining loader's id.
  static std::string classKey(Zor::Class& cls);
  // "com/acme/Main(3).run()V": the declaring class's key, the name and descriptor.
  static std::string methodKey(Zor::Method& method);

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
};
