#pragma once

// Machine-code text: one line per instruction with its address, bytes,
// length and text; and the relay of the walker's messages to the agent's
// logger.

#include <cstdio>
#include <sstream>
#include <string>

#include "jvm/hotspot/ASMInstructionWalker.h"

namespace ASMU {

class ASMMethodPrinter : public ASMInstructionHandler {
 public:
  // Lines go to `out`, or to the printer's text when it is null.
  explicit ASMMethodPrinter(FILE* out) : out_(out) {}

  static void printMethod(const unsigned char* start, int length, FILE* out);
  static void printMethod(const unsigned char* start, int length, std::string* out);

  void prepareForWalk(DisasmRecord& record) override;
  bool processUnknownInstruction(int length, const unsigned char* address) override;
  using ASMInstructionHandler::processInstruction;
  bool processInstruction(const DisasmRecord& record, int length, const unsigned char* address) override;

  std::string text() const { return text_.str(); }

 private:
  void printLine(const unsigned char* address, int length, const char* text);

  FILE* out_;
  std::ostringstream text_;
};

class LoggerCallback {
 public:
  virtual ~LoggerCallback() = default;
  virtual void logError(const std::string& message) = 0;
  virtual void logWarn(const std::string& message) = 0;
  virtual void logInfo(const std::string& message) = 0;
  virtual void logDebug(const std::string& message) = 0;
};

class LoggerUtil {
 public:
  static LoggerUtil& instance();
  void registerLoggerCallback(LoggerCallback* callback) { callback_ = callback; }
  void logError(const std::string& message);
  void logWarn(const std::string& message);
  void logInfo(const std::string& message);
  void logDebug(const std::string& message);

 private:
  LoggerUtil() = default;
  LoggerCallback* callback_ = nullptr;
};

}  // namespace ASMU
