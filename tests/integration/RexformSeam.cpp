// The test seam of the agent library's test build (libOstrel with these
// natives added): the Java fixture fixtures.Rexform loads the installed
// library once more with System.load, which hands back the library the
// loader opened, and drives the application's retransformation queue
// through it. A class given a JVMTI error is retransformed for real and then
// reported as failed with that error. The batch under way can be followed
// class by class (fixtures.BusyRexform works only inside one).
#include <jni.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/AgentApp.h"
#include "core/RecordingLock.h"
#include "core/worker/RUvo.h"
#include "core/worker/RUvoServices.h"
#include "core/worker/RetransformRecord.h"
#include "hits/RecordingStateManager.h"
#include "jvm/Class.h"
#include "jvm/Context.h"

namespace {

// The installed services with the retransformation replaced.
class FailingServices : public RUvoServices {
 public:
  FailingServices(RUvo& ruvo, RUvoServices& inner) : ruvo_(ruvo), inner_(inner) {}

  bool withRecord(Zor::Class& cls, const std::function<void(Record&)>& use) override {
    return inner_.withRecord(cls, use);
  }
  Zor::Vector<Zor::Class> findRUvoPendingClasses(Zor::Context* ctx) override {
    Zor::Vector<Zor::Class> ordered;
    if (held_.load()) {
      // The batch already took the queue's count: hand it back, or the
      // classes queued so far wait for the next class queued after the
      // release, which may never come.
      ruvo_.returnToPending();
      heldBatches_.fetch_add(1);
      return ordered;
    }
    Zor::Vector<Zor::Class> found = inner_.findRUvoPendingClasses(ctx);
    for (bool loaders : {false, true}) {
      for (Zor::Class* cls : found) {
        if (((states(*cls) & ClassStates::mask(ClassStates::ClassLoaderPatcher)) != 0) == loaders)
          ordered.insert(*cls);
      }
    }
    if (!ordered.empty()) {
      std::lock_guard<std::mutex> guard(lock_);
      batch_ = {batch_[0] + 1, static_cast<int64_t>(ordered.size()), 0};
    }
    return ordered;
  }
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context* ctx) override {
    return inner_.removeInstrumentedClasses(ctx);
  }
  Zor::Vector<Zor::Class> removeInstrumentedClasses(Zor::Context* ctx, ClassStates::Value state) override {
    return inner_.removeInstrumentedClasses(ctx, state);
  }
  void retransformLoaderPendingClasses(Zor::Context* ctx) override {
    inner_.retransformLoaderPendingClasses(ctx);
  }
  RecordingLock& recordingStateLock() override { return inner_.recordingStateLock(); }
  std::string internalName(Zor::Class& cls) override { return inner_.internalName(cls); }

  bool retransform(Zor::Context* ctx, Zor::Class& cls) override {
    calls_.fetch_add(1);
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++batch_[2];
    }
    RetransformRecord& record = RetransformRecord::current();
    record.before.clear();
    record.after.clear();
    const bool ok = inner_.retransform(ctx, cls);
    int error = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const std::string name = cls.internalName();
      ++retransforms_[name];
      if (record.after != record.before) rewritten_.insert(name);
      auto it = errors_.find(name);
      if (it != errors_.end()) error = it->second;
    }
    if (error == 0) return ok;
    ctx->setErrorCode(error);
    return false;
  }

  void failWith(const std::string& name, int error) {
    std::lock_guard<std::mutex> guard(lock_);
    errors_[name] = error;
  }
  int64_t calls() const { return calls_.load(); }
  void hold(bool on) { held_.store(on); }
  int64_t heldBatches() const { return heldBatches_.load(); }
  // The class's retransformations, and whether one of them changed its bytes.
  int retransforms(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = retransforms_.find(name);
    return it != retransforms_.end() ? it->second : 0;
  }
  // {batches taken, classes in the last one, of them started}
  std::array<int64_t, 3> batch() {
    std::lock_guard<std::mutex> guard(lock_);
    return batch_;
  }
  bool rewritten(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return rewritten_.count(name) != 0;
  }
  uint32_t states(Zor::Class& cls) {
    uint32_t value = 0;
    inner_.withRecord(cls, [&](Record& record) { value = record.states.load(); });
    return value;
  }

 private:
  RUvo& ruvo_;
  RUvoServices& inner_;
  std::mutex lock_;
  std::map<std::string, int> errors_;
  std::map<std::string, int> retransforms_;
  std::set<std::string> rewritten_;
  std::array<int64_t, 3> batch_{0, 0, 0};
  std::atomic<int64_t> calls_{0};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> heldBatches_{0};
};

// The waits for the hit lock, in 100 us buckets up to a second, and the
// longest.
class WaitTimes {
 public:
  static constexpr int kBuckets = 10000;

  static void observe(std::chrono::nanoseconds waited, RecordingLock::Shared) {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
    buckets()[std::min<int64_t>(us / 100, kBuckets - 1)].fetch_add(1);
    int64_t seen = longest().load();
    while (us > seen && !longest().compare_exchange_weak(seen, us)) {
    }
  }
  // {count, median, 99th percentile, longest}, in microseconds.
  static void figures(jlong* out) {
    int64_t n = 0;
    for (int b = 0; b < kBuckets; ++b) n += buckets()[b].load();
    out[0] = n;
    out[1] = quantile(n, 0.5);
    out[2] = quantile(n, 0.99);
    out[3] = longest().load();
  }

 private:
  static std::atomic<int64_t>* buckets() {
    static std::atomic<int64_t> counts[kBuckets] = {};
    return counts;
  }
  static std::atomic<int64_t>& longest() {
    static std::atomic<int64_t> value{0};
    return value;
  }
  static int64_t quantile(int64_t n, double q) {
    int64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += buckets()[b].load();
      if (n > 0 && seen > q * n) return 100 * b;
    }
    return 0;
  }
};

RUvo* queue() {
  AgentApp* app = AgentApp::app.load();
  return app != nullptr ? &app->getRUvo() : nullptr;
}

FailingServices* seam() {
  static std::once_flag once;
  static FailingServices* services = nullptr;
  std::call_once(once, [] {
    if (RUvo* ruvo = queue()) {
      services = new FailingServices(*ruvo, ruvo->services());
      ruvo->setServices(services);
    }
    RecordingLock::setWaitObserver(&WaitTimes::observe);
  });
  return services;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_fixtures_Rexform_enqueue(JNIEnv* env, jclass, jclass target, jint value) {
  if (seam() == nullptr) return;
  Zor::Context ctx(env);
  Zor::Class cls(&ctx, target, false);
  queue()->enqueueClass(cls, "TEST", static_cast<ClassStates::Value>(value));
}

JNIEXPORT void JNICALL Java_fixtures_Rexform_failWith(JNIEnv* env, jclass, jclass target, jint error) {
  FailingServices* services = seam();
  if (services == nullptr) return;
  Zor::Context ctx(env);
  Zor::Class cls(&ctx, target, false);
  services->failWith(cls.internalName(), error);
}

JNIEXPORT jboolean JNICALL Java_fixtures_Rexform_blocked(JNIEnv* env, jclass, jclass target) {
  FailingServices* services = seam();
  if (services == nullptr) return JNI_FALSE;
  Zor::Context ctx(env);
  Zor::Class cls(&ctx, target, false);
  bool blocked = false;
  services->withRecord(cls, [&](RUvoServices::Record& record) {
    blocked = (record.states.load() & ClassStates::mask(ClassStates::Blocked)) != 0;
  });
  return blocked ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_fixtures_Rexform_hold(JNIEnv*, jclass, jboolean on) {
  if (FailingServices* services = seam()) services->hold(on == JNI_TRUE);
}

JNIEXPORT jlong JNICALL Java_fixtures_Rexform_heldBatches(JNIEnv*, jclass) {
  FailingServices* services = seam();
  return services != nullptr ? services->heldBatches() : 0;
}

// {state word, retransformations, bytes changed by one of them (0/1)}
JNIEXPORT jlongArray JNICALL Java_fixtures_Rexform_classFacts(JNIEnv* env, jclass, jclass target) {
  jlong values[3] = {0, 0, 0};
  if (FailingServices* services = seam()) {
    Zor::Context ctx(env);
    Zor::Class cls(&ctx, target, false);
    const std::string name = cls.internalName();
    values[0] = services->states(cls);
    values[1] = services->retransforms(name);
    values[2] = services->rewritten(name) ? 1 : 0;
  }
  jlongArray out = env->NewLongArray(3);
  if (out != nullptr) env->SetLongArrayRegion(out, 0, 3, values);
  return out;
}

// {batches taken, classes in the last one, of them started}
JNIEXPORT jlongArray JNICALL Java_fixtures_Rexform_batch(JNIEnv* env, jclass) {
  jlong values[3] = {0, 0, 0};
  if (FailingServices* services = seam()) {
    const std::array<int64_t, 3> batch = services->batch();
    for (int i = 0; i < 3; ++i) values[i] = batch[i];
  }
  jlongArray out = env->NewLongArray(3);
  if (out != nullptr) env->SetLongArrayRegion(out, 0, 3, values);
  return out;
}

// {waits for the hit lock, their median, 99th percentile and longest in
// microseconds, hits dropped after waiting}
JNIEXPORT jlongArray JNICALL Java_fixtures_Rexform_waits(JNIEnv* env, jclass) {
  jlong values[5] = {0, 0, 0, 0, 0};
  seam();
  WaitTimes::figures(values);
  if (AgentApp* app = AgentApp::app.load()) values[4] = app->recordingStateManager().droppedHits();
  jlongArray out = env->NewLongArray(5);
  if (out != nullptr) env->SetLongArrayRegion(out, 0, 5, values);
  return out;
}

// Whether the worker ran a job handed to it now within the limit: the job
// runs between two of the worker's steps, so the batch under way, if any,
// has ended when it runs.
JNIEXPORT jboolean JNICALL Java_fixtures_Rexform_workerPassed(JNIEnv*, jclass, jlong limitMillis) {
  RUvo* ruvo = queue();
  if (ruvo == nullptr) return JNI_FALSE;
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  if (!ruvo->worker().post("TEST PASS", [ran](Zor::Context*) { ran->set_value(); })) return JNI_FALSE;
  return done.wait_for(std::chrono::milliseconds(limitMillis)) == std::future_status::ready ? JNI_TRUE
                                                                                            : JNI_FALSE;
}

JNIEXPORT jlongArray JNICALL Java_fixtures_Rexform_counts(JNIEnv* env, jclass) {
  FailingServices* services = seam();
  RUvo* ruvo = queue();
  jlong values[5] = {0, 0, 0, 0, 0};
  if (services != nullptr && ruvo != nullptr) {
    values[0] = ruvo->successfulCount();
    values[1] = ruvo->unsuccessfulCount();
    values[2] = ruvo->pendingCount();
    values[3] = services->calls();
    values[4] = ruvo->disabled() ? 1 : 0;
  }
  jlongArray out = env->NewLongArray(5);
  if (out != nullptr) env->SetLongArrayRegion(out, 0, 5, values);
  return out;
}

}  // extern "C"
