#include "config/roz/RozPeriodicLogger.h"

#include "jvm/ContextState.h"
#include "jvm/Loader.h"
#include "jvm/Thread.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

#include <mutex>
#include <string>

unsigned long long RozPeriodicLogger::_timeInOnBytesLoaded = 0;
unsigned long long RozPeriodicLogger::_timeInClassPrepare = 0;
int64_t RozPeriodicLogger::_timeSpendTransforming = 0;
int64_t RozPeriodicLogger::_timeSpendTransforming3rdParty = 0;
int32_t RozPeriodicLogger::_totalClasses = 0;
int32_t RozPeriodicLogger::_classesInFilter = 0;

namespace {

// Made on first use, so that a class loaded while the library's statics
// are still being constructed finds its mutex.
std::mutex& bytesLoadedMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::mutex& classPrepareMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::mutex& threadTotalsMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace

void RozPeriodicLogger::onBytesLoaded(unsigned long long ms) {
  std::lock_guard<std::mutex> lock(bytesLoadedMutex());
  _timeInOnBytesLoaded += ms;
}

void RozPeriodicLogger::classPrepare(unsigned long long ms) {
  std::lock_guard<std::mutex> lock(classPrepareMutex());
  _timeInClassPrepare += ms;
}

void RozPeriodicLogger::updateThread(Zor::Thread& thread) {
  Zor::Context* ctx = thread.context();
  // No field access is allowed with a Java exception pending, and without
  // the bound fields there is nothing to read.
  if (!Zor::Classes::Thread::_initialized || thread == Zor::Null || !Zor::ContextState::isValid(ctx) ||
      ctx->hasException()) {
    return;
  }
  Zor::Classes::Thread view(thread);
  std::lock_guard<std::mutex> lock(threadTotalsMutex());
  _timeSpendTransforming += view.transformMillis().get();
  _timeSpendTransforming3rdParty += view.transform3rdPartyMillis().get();
  _classesInFilter += view.classesInFilter().get();
  _totalClasses += view.totalClasses().get();
  view.transformMillis().set(0);
  view.transform3rdPartyMillis().set(0);
  view.classesInFilter().set(0);
  view.totalClasses().set(0);
}

void RozPeriodicLogger::log(Zor::Context* context) {
  if (Zor::ContextState::isValid(context)) {
    Zor::CurrentThreads threads(context);
    for (Zor::Thread& thread : threads) updateThread(thread);
  }
  // Each total is read under its own mutex: the handlers add to them on
  // other threads while the line is built.
  unsigned long long onBytesLoaded;
  unsigned long long classPrepare;
  int64_t transforming;
  int64_t transforming3rdParty;
  int32_t totalClasses;
  int32_t classesInFilter;
  {
    std::lock_guard<std::mutex> lock(bytesLoadedMutex());
    onBytesLoaded = _timeInOnBytesLoaded;
  }
  {
    std::lock_guard<std::mutex> lock(classPrepareMutex());
    classPrepare = _timeInClassPrepare;
  }
  {
    std::lock_guard<std::mutex> lock(threadTotalsMutex());
    transforming = _timeSpendTransforming;
    transforming3rdParty = _timeSpendTransforming3rdParty;
    totalClasses = _totalClasses;
    classesInFilter = _classesInFilter;
  }
  ApplicationServices::logger().information(
      "ROZ-PL: (cflh: " + std::to_string(onBytesLoaded) + "ms) (trans: " + std::to_string(transforming) +
      "ms) (trans3rd: " + std::to_string(transforming3rdParty) +
      "ms) (prep: " + std::to_string(classPrepare) + "ms) (classes: " + std::to_string(totalClasses) +
      ") (in filter: " + std::to_string(classesInFilter) + ")");
}
