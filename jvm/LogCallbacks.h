#pragma once

// The agent's log as the layer reaches it: one registered LogCallback, or
// nothing (lines are dropped) until the agent registers one.

#include "jvm/Callbacks.h"

#include <string>

namespace Zor {
namespace VM {

class LogCallbacks {
 public:
  void registerCallback(LogCallback* callback) { callback_ = callback; }
  void zorError(const std::string& text, bool flag) {
    if (callback_ != nullptr) callback_->zorError(text, flag);
  }
  void zorWarn(const std::string& text, bool flag) {
    if (callback_ != nullptr) callback_->zorWarn(text, flag);
  }
  void zorInfo(const std::string& text, bool flag) {
    if (callback_ != nullptr) callback_->zorInfo(text, flag);
  }
  void bytesLoadedTime(unsigned long long ms) {
    if (callback_ != nullptr) callback_->bytesLoadedTime(ms);
  }

 private:
  LogCallback* callback_ = nullptr;
};

}  // namespace VM
}  // namespace Zor
