#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace Zor {
class ClassBytes;
class Context;
class Loader;
}  // namespace Zor
class JavaIntrinsicManager;

// The class-load pipeline's entry: every class the JVM loads or
// retransforms passes here.
//
// Least form: it hands the intrinsic JDK classes to the intrinsic manager
// (at first load and at retransformation) and counts a class outside the
// JDK's and the agent's packages, loaded by a class loader, as user code;
// no filters, no cache, no instrumentation. Replaced by the class-load
// manager.
class ClassLoadManager {
 public:
  explicit ClassLoadManager(JavaIntrinsicManager& intrinsics) : intrinsics_(intrinsics) {}

  // Called at each new user-code class (the application's detection).
  void setUserCodeHandler(std::function<void()> handler) { onUserCode_ = std::move(handler); }

  void onClassLoad(Zor::Loader& loader, const std::string& internalName, Zor::ClassBytes& bytes);
  void onClassRetransform(const std::string& internalName, Zor::ClassBytes& bytes);
  // Re-evaluates the loaded classes: here, what was seen so far stays.
  void fullOnLoadPrepareCycle(Zor::Context* ctx, bool force) {}
  bool seenClassInFilter() const { return seenUserCode_.load(); }

  // A class of the application: not of the JDK, not of the agent, and not
  // loaded by the bootstrap loader.
  static bool isUserClass(const std::string& internalName, bool bootLoader);

 private:
  JavaIntrinsicManager& intrinsics_;
  std::function<void()> onUserCode_;
  std::atomic<bool> seenUserCode_{false};
};
