#include "config/hits/SnapshotProcessingManager.h"

#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "jvm/Thread.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/TimerUtil.h"

#include <string>

namespace {

// The Java side's clock ("t" of its timer class), which the exclusion is
// measured against; the native clock while the timer class is not bound.
int64_t javaTimerMillis(Zor::Context* ctx) {
  if (!Zor::Classes::JavaTimerUtil::_initialized || ctx == nullptr)
    return ZizoDude::TimerUtil::epochTimeMillis();
  using Timer = Zor::Classes::JavaTimerUtil;
  return static_cast<Zor::StaticLongField*>(Timer::fields[Timer::kTimeMillis])->get(ctx);
}

}  // namespace

void SnapshotProcessingManager::initSnapshotDurationThreshold() {
  timeout_ = GlobalSettings::find<int>(Roz::SNAPSHOT_DURATION_TIMEOUT);
  threshold_ = GlobalSettings::find<long long>(Roz::SNAPSHOT_DURATION_THRESHOLD);
  if (threshold_ > 0 && timeout_ > 0) {
    ApplicationServices::logger().information(
        "Snapshot processing limit set to: " + std::to_string(threshold_) +
        " milli and a time out of: " + std::to_string(timeout_) + " milli");
    enabled_ = true;
  }
}

bool SnapshotProcessingManager::handleExceededDurationThreshold(Zor::Thread& thread, int64_t startMillis) {
  if (startMillis <= 0 || !enabled_) return false;
  // Without the thread's field (not bound yet, or no thread) the limit
  // still abandons a hit that took too long; it just cannot exclude the
  // thread.
  bool hasField = Zor::Classes::Thread::_initialized && thread != Zor::Null;
  Zor::Classes::Thread view(thread);
  if (hasField) {
    int64_t lockedUntil = view.snapshotLockedUntil().get();
    if (lockedUntil > 0 && javaTimerMillis(thread.context()) < lockedUntil) return true;
  }
  // One reading of the clock both measures the hit and starts the exclusion.
  int64_t now = ZizoDude::TimerUtil::epochTimeMillis();
  if (now - startMillis <= threshold_) return false;
  if (hasField) view.snapshotLockedUntil().set(now + timeout_);
  return true;
}

bool SnapshotProcessingManager::shouldLockThread(int64_t startMillis) const {
  return ZizoDude::TimerUtil::epochTimeMillis() - startMillis > threshold_;
}

void SnapshotProcessingManager::lockThread(Zor::Classes::Thread& thread) {
  if (!Zor::Classes::Thread::_initialized || thread == Zor::Null) return;
  thread.snapshotLockedUntil().set(ZizoDude::TimerUtil::epochTimeMillis() + timeout_);
}
