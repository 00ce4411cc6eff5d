#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <Poco/Exception.h>

#include "core/AgentApp.h"
#include "core/ExceptionReason.h"
#include "platform/MirvaneLogger.h"

// The guard around every entry from the JVM into the application: nothing
// happens without an application or while it is dormant; the state lock is
// tried shared without waiting (VM death holds it exclusively for good, and
// from then on events are dropped silently); an escaping exception becomes
// one error line and never reaches the JVM.
namespace AgentEntryGuard {

// Logs the exception being handled as "Error in <entry>:\nReason: <text>".
inline void logCurrentException(AgentApp& app, const char* entry) {
  std::string reason = currentExceptionReason("Unknown");
  try {
    app.getLogger().error(std::string("Error in ") + entry + ":\nReason: " + reason);
  } catch (...) {
  }
}

// Runs work(app) under the guard. With `takeLock` false (VM death) the
// state lock is not tried.
template <class Work>
void run(const char* entry, Work&& work, bool takeLock = true) {
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr || app->state() == AgentState::Dormant) return;
  std::shared_lock<std::shared_timed_mutex> lock(app->stateShiftLock(), std::defer_lock);
  if (takeLock && !lock.try_lock()) return;
  try {
    work(*app);
  } catch (...) {
    logCurrentException(*app, entry);
  }
}

}  // namespace AgentEntryGuard
