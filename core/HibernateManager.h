#pragma once

#include <atomic>
#include <string>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

// Hibernation: the agent winding itself down, at once or step by step.
//
// Least form: never active (state 0, no marker file looked for); its
// progress lines are written as plain information lines. Replaced by the
// hibernation manager.
class HibernateManager {
 public:
  enum State { Idle = 0, Immediate = 1, Gradual = 2 };

  // Bits of the handlers that hibernation has closed.
  enum ClosedHandler { ExceptionsClosed = 1, ZorGcClosed = 1 << 3, ExtensionGcClosed = 1 << 4 };

  int state() const { return Idle; }
  int closedHandlers() const { return 0; }
  bool checkActivation() { return false; }
  void activate() {}
  void nextShutDown() {}
  void logProgress(const std::string& text) { ApplicationServices::logger().information(text); }
  void logStart(const std::string& text) { ApplicationServices::logger().information(text); }
  void logCompletion(const std::string& text) { ApplicationServices::logger().information(text); }
  void logFailure(const std::string& text) { ApplicationServices::logger().error(text); }
  // The retransformation manager's part of the gradual sequence ended; the
  // JVMTI capabilities and the throttling are to be closed. Recorded only.
  void ruvoDone() { ruvoDone_ = true; }
  void disableVMCapabilities() { capabilitiesDisabled_ = true; }
  bool ruvoDoneCalled() const { return ruvoDone_; }
  bool capabilitiesDisabled() const { return capabilitiesDisabled_; }

 private:
  std::atomic<bool> ruvoDone_{false};
  std::atomic<bool> capabilitiesDisabled_{false};
};
