#include "jvm/classes/DiagVerboseLogger.h"

#include "jvm/VMInstance.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/DiagServices.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/ThreadImpl.h"
#include "platform/TimerUtil.h"

#include <fcntl.h>
#include <unistd.h>

DiagVerboseLogger::~DiagVerboseLogger() {
  // The layer must not reach a logger that is gone.
  if (enabled()) Zor::VM::Instance::inst()->registerDiagLoggerCallback(nullptr);
  try {
    // What was queued since the worker's last flush is written, not lost.
    if (enabled()) flush();
  } catch (...) {
  }
  if (logsFile_ != nullptr) fclose(logsFile_);
  if (stacksFile_ != nullptr) fclose(stacksFile_);
}

bool DiagVerboseLogger::init() {
  if (!DiagServices::rozVerboseDiagnostic() && !DiagServices::verboseDiag()) return false;
  const std::string suffix = std::to_string(DiagServices::pid()) + "-" +
                             std::to_string(ZizoDude::TimerUtil::epochTimeMillis()) + ".verbose.log";
  if (!initFile("diag-logs-" + suffix, &logsFile_, &logsPath_)) return false;
  if (!initFile("diag-stacks-" + suffix, &stacksFile_, &stacksPath_)) {
    // Verbose diagnostics stay off for the process: the logs file would
    // only hold a descriptor and lie empty in the log folder. This call
    // created it (never an existing file), so removing it takes nothing of
    // anyone else's.
    fclose(logsFile_);
    logsFile_ = nullptr;
    ::unlink(logsPath_.c_str());
    logsPath_.clear();
    return false;
  }
  Zor::VM::Instance::inst()->registerDiagLoggerCallback(this);
  enabled_ = true;
  return true;
}

bool DiagVerboseLogger::initFile(const std::string& name, FILE** out, std::string* madePath) {
  const std::string path = DiagServices::loggingDir() + "/" + name;
  // The names are predictable and the folder may be shared: never follow a
  // planted link or write into a file someone else made.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    ApplicationServices::logger().error(
        "DVL: Error initializing verbose diagnostics logging! (Failed creating logging file: " + path + ")");
    return false;
  }
  *out = file;
  if (madePath != nullptr) *madePath = path;
  return true;
}

void DiagVerboseLogger::log(const std::string& text) {
  log(text, &logs_);
}

void DiagVerboseLogger::log(const std::string& text, LockFreeQueue<std::string>* queue) {
  std::string id = std::to_string(ZizoDude::ThreadImpl::getCurrentThreadIntId());
  if (id.size() < 6) id.append(6 - id.size(), ' ');
  queue->enqueue("[" + ZizoDude::TimerUtil::readableTimeUTC() + " - TID-" + id + " ] " + text);
}

void DiagVerboseLogger::logStack(long long hash, const std::string& stackText) {
  log("Stack (hash: " + std::to_string(hash) + "):\n" + stackText, &stacks_);
}

void DiagVerboseLogger::flush() {
  std::list<std::string> logLines;
  std::list<std::string> stackLines;
  logs_.flushInto(logLines);
  stacks_.flushInto(stackLines);
  if (logLines.empty() && stackLines.empty()) return;
  if (logsFile_ != nullptr) flushToFile(logsFile_, logLines);
  if (stacksFile_ != nullptr) flushToFile(stacksFile_, stackLines);
}

void DiagVerboseLogger::flushToFile(FILE* file, const std::list<std::string>& lines) {
  for (const std::string& line : lines) {
    fwrite(line.data(), 1, line.size(), file);
    fputc('\n', file);
  }
  fflush(file);
}

void* DiagVerboseLogger::createLoggerObject() {
  return new DiagLogger();
}

void DiagVerboseLogger::flushAndDeleteLoggerObject(void* object) {
  delete static_cast<DiagLogger*>(object);
}

void DiagVerboseLogger::logToDiag(void* object, int value) {
  if (object != nullptr) *static_cast<DiagLogger*>(object) << value;
}

void DiagVerboseLogger::logToDiag(void* object, long long value) {
  if (object != nullptr) *static_cast<DiagLogger*>(object) << value;
}

void DiagVerboseLogger::logToDiag(void* object, const char* text) {
  if (object != nullptr) *static_cast<DiagLogger*>(object) << text;
}

void DiagVerboseLogger::logToDiag(void* object, Zor::Stack& stack) {
  if (object != nullptr) *static_cast<DiagLogger*>(object) << stack;
}
