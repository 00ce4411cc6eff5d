// The test seam of the agent library's test build (libOstrel with these
// natives added): the Java fixture fixtures.Rexform loads the installed
// library once more with System.load, which hands back the library the
// loader opened, and drives the application's retransformation queue
// through it. A class given a JVMTI error is retransformed for real and then
// reported as failed with that error.
#include <jni.h>

#include <map>
#include <mutex>
#include <string>

#include "core/app/AgentApp.h"
#include "core/worker/RUvo.h"
#include "core/worker/RUvoServices.h"
#include "jvm/Class.h"
#include "jvm/Context.h"

namespace {

// The installed services with the retransformation replaced.
class FailingServices : public RUvoServices {
 public:
  explicit FailingServices(RUvoServices& inner) : inner_(inner) {}

  bool withRecord(Zor::Class& cls, const std::function<void(Record&)>& use) override {
    return inner_.withRecord(cls, use);
  }
  Zor::Vector<Zor::Class> findRUvoPendingClasses(Zor::Context* ctx) override {
    return inner_.findRUvoPendingClasses(ctx);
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
  std::atomic<uint64_t>& recordingStateLock() override { return inner_.recordingStateLock(); }
  std::string internalName(Zor::Class& cls) override { return inner_.internalName(cls); }

  bool retransform(Zor::Context* ctx, Zor::Class& cls) override {
    calls_.fetch_add(1);
    const bool ok = inner_.retransform(ctx, cls);
    int error = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = errors_.find(cls.internalName());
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

 private:
  RUvoServices& inner_;
  std::mutex lock_;
  std::map<std::string, int> errors_;
  std::atomic<int64_t> calls_{0};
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
      services = new FailingServices(ruvo->services());
      ruvo->setServices(services);
    }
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
