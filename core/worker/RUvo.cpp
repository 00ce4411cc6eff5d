#include "core/worker/RUvo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "config/SettingsReader.h"
#include "core/HibernateManager.h"
#include "core/collector/AgentCom.h"
#include "core/collector/CollectorLink.h"
#include "core/worker/RetransformRecord.h"
#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "jvm/TimeDebugger.h"
#include "platform/ApplicationServices.h"
#include "platform/JavaUtil.h"
#include "platform/LogMessage.h"
#include "platform/MirvaneLogger.h"
#include "platform/ProcessImpl.h"
#include "protocol/messages/Stats.pb.h"

namespace {

// Sets bit `value`; true when it was clear before.
bool setBit(std::atomic<uint32_t>& word, ClassStates::Value value) {
  const uint32_t mask = ClassStates::mask(value);
  uint32_t seen = word.load();
  while ((seen & mask) == 0) {
    if (word.compare_exchange_weak(seen, seen | mask)) return true;
  }
  return false;
}

// The clean-up of the thread's record, whichever way a class ends.
struct CurrentClass {
  RetransformRecord& record;
  CurrentClass(RetransformRecord& r, Zor::Class& cls) : record(r) {
    record.cls = &cls;
    record.before.clear();
    record.after.clear();
  }
  ~CurrentClass() { record.cls = nullptr; }
};

}  // namespace

void RUvo::enqueueClass(Zor::Class& cls, const std::string& reason, ClassStates::Value value) {
  RUvoServices& s = services();
  if (s.platformType(*wiring_.identity) == 1 || hibernateMode_.load() || gradualMode_.load() ||
      cls == Zor::Null)
    return;
  const bool found = s.withRecord(cls, [&](RUvoServices::Record& record) {
    record.states.fetch_or(ClassStates::mask(ClassStates::Enqueued));
    if (value != ClassStates::None && setBit(record.states, value)) {
      ApplicationServices::logger().information("RUvo-NQ: " + reason + "#" + record.name + "[" +
                                                std::to_string(record.loaderIndex) + "]");
    }
    pending_.fetch_add(1);
  });
  if (!found) failedStorage_.logFailedStorage(cls);
}

void RUvo::addBlockedClass(Zor::Class& cls) {
  Zor::TimeDebugger timer("#RUvo::addBlockedClass");
  if (cls == Zor::Null) return;
  if (timer.active()) timer.addClassName(cls);
  const bool found = services().withRecord(cls, [](RUvoServices::Record& record) {
    record.states.fetch_or(ClassStates::mask(ClassStates::Blocked));
  });
  if (!found) failedStorage_.logFailedStorage(cls);
}

void RUvo::transformClasses(Zor::Context* ctx) {
  RUvoServices& s = services();
  if (gradualExhausted_.load()) {
    hibernate(false);
    wiring_.hibernation->ruvoDone();
    return;
  }
  const bool hibernating = hibernateMode_.load();
  if (hibernating) {
    if (hibernateWaits_++ < HIBERNATE_WAIT_BATCHES) return;
  } else if (pending_.exchange(0) == 0 && !gradualStepPending_.load()) {
    return;
  }

  const bool gradual = gradualMode_.load();
  const bool stepPending = gradualStepPending_.exchange(false);
  const bool queued = !stepPending && !hibernating;
  // Written before the queue is read: a class whose queue line ("RUvo-NQ")
  // comes before this line in the log is in this batch or an earlier one,
  // so whoever waits for a class to be rewritten waits for the end of the
  // first batch taken after its queue line (the batch's "Starting" line
  // comes after the queue is read, and a class queued in between is left
  // for the next batch).
  if (queued) ApplicationServices::logger().information(TAKING_LINE);
  Zor::Vector<Zor::Class> targets =
      stepPending   ? s.removeInstrumentedClasses(ctx, gradualList_[gradualCursor_.load()].first)
      : hibernating ? s.removeInstrumentedClasses(ctx)
                    : s.findRUvoPendingClasses(ctx);

  if (targets.empty()) {
    if (gradual) ApplicationServices::logger().information("TC: NO-RC");
    if (queued) ApplicationServices::logger().information(NOTHING_TAKEN_LINE);
    // With no instrumented class left to restore, hibernation still has to
    // close the load hook, the capabilities and this thread; waiting for a
    // class that will never come kept them open for the life of the JVM.
    if (hibernating && !gradual) hibernate(true);
    return;
  }
  if (gradual) {
    std::string names = "TC: RC: ";
    for (Zor::Class* cls : targets) names += s.internalName(*cls) + "|";
    ApplicationServices::logger().information(names);
  }

  {
    // No hit is recorded while a class changes: the hits' reading of
    // methods and their instruction indexes would meet the class half
    // rewritten. A hit that comes meanwhile waits, and the batch lets the
    // waiting hits in after each class (performRetransformation).
    RecordingLock::Exclusive exclusive(s.recordingStateLock(), "a retransformation batch");
    performRetransformation(ctx, targets, exclusive);
  }
  if (hibernating) hibernate(true);
}

void RUvo::performRetransformation(Zor::Context* ctx, Zor::Vector<Zor::Class>& classes,
                                   RecordingLock::Exclusive& exclusive) {
  RUvoServices& s = services();
  if (disabled_.load() || !s.keepRUvoEnabled(wiring_.settings->get())) return;
  const size_t n = classes.size();
  batchCount_.fetch_add(1);
  reportRetransformationStart(n);
  const int64_t start = s.nowMillis();
  const std::string tagBase = std::to_string(start);
  RetransformRecord& storage = RetransformRecord::current();
  int blocked = 0;
  int failures = 0;
  int index = -1;
  for (Zor::Class* cls : classes) {
    // A batch of hundreds of classes takes seconds; the hits that came
    // during one class go before the next, so that none waits longer than
    // a class (and none is dropped for the batch's length).
    if (index >= 0) exclusive.letWaitersIn(std::chrono::milliseconds(HANDOFF_MS));
    ++index;
    const std::string name = s.internalName(*cls);
    if (name.empty()) continue;
    bool outOfMemory = false;
    const bool found = s.withRecord(*cls, [&](RUvoServices::Record& record) {
      if ((record.states.load() & ClassStates::mask(ClassStates::Blocked)) != 0) {
        ++blocked;
        return;
      }
      CurrentClass current(storage, *cls);
      if (s.retransform(ctx, *cls)) {
        storage.cls = nullptr;
        if ((record.states.load() & ClassStates::mask(ClassStates::ClassLoaderPatcher)) != 0) {
          s.retransformLoaderPendingClasses(ctx);
        }
        successful_.fetch_add(1);
        return;
      }
      const int code = Zor::ContextState::getErrorCode(ctx);
      Zor::ContextState::clearError(ctx);
      if (code == OUT_OF_MEMORY_CODE) {
        disableRetransformations("OOM");
        outOfMemory = true;
        return;
      }
      record.states.fetch_or(ClassStates::mask(ClassStates::Blocked));
      unsuccessful_.fetch_add(1);
      reportRetransformationError(code, name, index);
      dumpFailedClass(storage, record, tagBase + "_" + std::to_string(index));
      ++failures;
    });
    if (!found) failedStorage_.logFailedStorage(*cls);
    if (outOfMemory) return;
  }
  if (failures == 0) reportRetransformationSuccess(n, blocked, s.nowMillis() - start);
}

void RUvo::forwardLine(LogMessage::Level level, const std::string& line, bool sendNow) {
  wiring_.link->logToTarget(LogMessage(LogMessage::Service, level, line), sendNow);
}

void RUvo::reportRetransformationStart(size_t n) {
  const std::string line = "Starting rexform of " + std::to_string(n) + " classes.";
  ApplicationServices::logger().information(line);
  forwardLine(LogMessage::Information, line, false);
}

void RUvo::reportRetransformationSuccess(size_t n, int blocked, int64_t ms) {
  std::string line = std::to_string(n) + " classes rexformed successfully";
  line += ms == -1 ? "." : " (" + std::to_string(ms) + " milliseconds)";
  if (blocked > 0) line += " [B: " + std::to_string(blocked) + " ].";
  ApplicationServices::logger().information(line);
  forwardLine(LogMessage::Information, line, true);
}

void RUvo::reportRetransformationError(int code, const std::string& name, int index) {
  std::string line = "Rexform failed for class: " + name;
  if (index != -1) line += " (index: " + std::to_string(index) + ")";
  line += ". JVMTI error code: " + std::to_string(code) + ". ";
  ApplicationServices::logger().error(line);
  forwardLine(LogMessage::Error, line, true);
}

void RUvo::disableRetransformations(const std::string& reason) {
  const bool was = disabled_.load();
  ApplicationServices::logger().information("RUVO disabled: " + reason +
                                            " (currently disabled: " + (was ? "true" : "false") + ").");
  disabled_.store(true);
}

void RUvo::dumpFailedClass(RetransformRecord& storage, RUvoServices::Record& record, const std::string& tag) {
  if (!setBit(record.states, ClassStates::FailedClassDumped)) return;
  const std::string base = "FCR_" + std::to_string(ZizoDude::ProcessImpl::id()) + "_" + tag + "_" +
                           JavaUtil::classNameFromThing(record.name, true);
  writeClassFile(base + ".loaded.failedclass", storage.before, "failed");
  writeClassFile(base + ".provided.failedclass", storage.after, "failed");
}

void RUvo::writeClassFile(const std::string& name, const std::string& bytes, const std::string& label) {
  const std::string count = std::to_string(bytes.size());
  // The dotted class name has no '/', so the file stays in the log folder;
  // a link planted under that name is not followed.
  const std::string path = services().loggingDir() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    ApplicationServices::logger().error("Unable to write class file: " + name + " (" + count + " bytes).");
    return;
  }
  std::string title = label;
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  ApplicationServices::logger().error(title + " class file written: " + name + " (" + count + " bytes).");
}

void RUvo::prepareGradualHibernate() {
  gradualList_ = {{ClassStates::Zozezuz, "Zozezuz"},
                  {ClassStates::ClassLoaderPatcher, "CL"},
                  {ClassStates::AgentContext, "Context"},
                  {ClassStates::LogFace, "LogFace"},
                  {ClassStates::ReqInv, "ReqInv"},
                  {ClassStates::Diri, "Diri"},
                  {ClassStates::Amon, "Amon"}};
  gradualCursor_.store(-1);
  const int64_t interval = services().hibernateRuvoInterval(wiring_.settings->get());
  gradualInterval_ = interval > 0 ? interval : DEFAULT_GRADUAL_INTERVAL_MS;
  gradualMode_.store(true);
}

void RUvo::hibernateNext() {
  if (gradualExhausted_.load() || gradualStepPending_.load()) return;
  const int64_t now = services().nowMillis();
  if (lastGradualStep_ != 0 && now - lastGradualStep_ < gradualInterval_) return;
  // The cursor starts before the first entry, so every feature of the list
  // is cancelled, the first one included.
  const int cursor = gradualCursor_.load() + 1;
  if (cursor >= static_cast<int>(gradualList_.size())) {
    gradualExhausted_.store(true);
    return;
  }
  gradualCursor_.store(cursor);
  lastGradualStep_ = now;
  gradualStepPending_.store(true);
  wiring_.hibernation->logProgress("About to cancel " + gradualList_[cursor].second + " instrumentation");
}

void RUvo::hibernate(bool closeCommunication) {
  RUvoServices& s = services();
  HibernateManager& h = *wiring_.hibernation;
  if (closeCommunication) s.closeCommunication(wiring_.com->get());
  h.disableVMCapabilities();
  if (s.disableClassFileLoadHook()) {
    h.logCompletion("Transformations callback closed");
  } else {
    h.logFailure("Failed to close transformations callback");
  }
  h.logCompletion("Classes transformations removed");
  h.logStart("Closing transformation thread");
  worker_.stop(false);
}

bool RUvo::fillInstrumentedClassCounts(Stats::PAgentAnalytics& analytics) {
  const int64_t batches = batchCount_.load();
  const int64_t good = successful_.load();
  const int64_t bad = unsuccessful_.load();
  if (batches == 0 && good == 0 && bad == 0) return false;
  analytics.set_batch_rexform_count(batches);
  analytics.set_successful_rexform_count(good);
  analytics.set_unsuccessful_rexform_count(bad);
  return true;
}
