#pragma once

// The agent's log as the layer reaches it: one registered LogCallback, or
// nothing (lines are dropped) until the agent registers one.

#include "jvm/Callbacks.h"
#include "jvm/Published.h"

#include <string>

namespace Zor {
namespace VM {

class LogCallbacks {
 public:
  void registerCallback(LogCallback* callback) { callback_ = callback; }
  void zorError(const std::string& text, bool flag) {
    if (LogCallback* c = callback_) c->zorError(text, flag);
  }
  void zorWarn(const std::string& text, bool flag) {
    if (LogCallback* c = callback_) c->zorWarn(text, flag);
  }
  void zorInfo(const std::string& text, bool flag) {
    if (LogCallback* c = callback_) c->zorInfo(text, flag);
  }
  void bytesLoadedTime(unsigned long long ms) {
    if (LogCallback* c = callback_) c->bytesLoadedTime(ms);
  }

 private:
  // Registered at start-up while event threads may already log.
  Published<LogCallback*> callback_{nullptr};
};

}  // namespace VM
}  // namespace Zor
