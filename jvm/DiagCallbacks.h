#pragma once

// The verbose diagnostics logger as the layer reaches it: one registered
// DiagLoggerCallback, or nothing (no logger object, nothing logged).

#include "jvm/Callbacks.h"

namespace Zor {

class Stack;

namespace VM {

class DiagCallbacks {
 public:
  void registerCallback(DiagLoggerCallback* callback) { callback_ = callback; }
  void* createLoggerObject() { return callback_ != nullptr ? callback_->createLoggerObject() : nullptr; }
  void flushAndDeleteLoggerObject(void* logger) {
    if (callback_ != nullptr) callback_->flushAndDeleteLoggerObject(logger);
  }
  void logToDiag(void* logger, int value) {
    if (callback_ != nullptr) callback_->logToDiag(logger, value);
  }
  void logToDiag(void* logger, long long value) {
    if (callback_ != nullptr) callback_->logToDiag(logger, value);
  }
  void logToDiag(void* logger, const char* text) {
    if (callback_ != nullptr) callback_->logToDiag(logger, text);
  }
  void logToDiag(void* logger, Stack& stack) {
    if (callback_ != nullptr) callback_->logToDiag(logger, stack);
  }

 private:
  DiagLoggerCallback* callback_ = nullptr;
};

}  // namespace VM
}  // namespace Zor
