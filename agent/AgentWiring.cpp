// The managers of the layers above the agent core, built for the
// application object (AgentModules) once the library is loaded.
#include <memory>

#include "config/AgentPaths.h"
#include "core/AgentApp.h"
#include "core/AgentModules.h"
#include "hits/DuzaraCensorManager.h"
#include "instrumentation/ClassLoadManager.h"
#include "instrumentation/JavaIntrinsicManager.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/JVMDetector.h"
#include "stats/FilterManager.h"
#include "stats/IgnoredExceptionsManager.h"

namespace {

class AgentWiring : public AgentModules {
 public:
  explicit AgentWiring(AgentApp& app)
      : intrinsics_(JVMDetector::majorVersion()),
        classLoad_(intrinsics_),
        redaction_(AgentPaths::defaultResourcesDir()) {
    // A JDK class that cannot carry the agent's fields makes the whole
    // agent dormant: the Java side would find none of them.
    intrinsics_.setFailureHandler([&app] { app.setState(AgentState::Dormant); });
    classLoad_.setUserCodeHandler([&app] { app.setClassInFilterFound(false); });
  }

  void setUnbannedSettings(const std::string& packages, bool proxies) override {
    filters_.setUnbannedSettings(packages, proxies);
  }
  void addIgnoredExceptionsFromArgs() override { ignoredExceptions_.addIgnoredExceptionsFromArgs(); }
  bool loadFilters() override { return filters_.load(); }
  bool loadDataRedaction() override { return redaction_.load(); }
  Zor::InFilterCallback* inFilterCallback() override { return &filters_; }

  void onClassLoad(Zor::Loader& loader, const std::string& name, Zor::ClassBytes& bytes) override {
    classLoad_.onClassLoad(loader, name, bytes);
  }
  void onClassRetransform(Zor::Loader&, Zor::Class& cls, Zor::ClassBytes& bytes) override {
    classLoad_.onClassRetransform(cls.internalName(), bytes);
  }
  void fullOnLoadPrepareCycle(Zor::Context* ctx, bool force) override {
    classLoad_.fullOnLoadPrepareCycle(ctx, force);
  }
  bool seenClassInFilter() override { return classLoad_.seenClassInFilter(); }

 private:
  JavaIntrinsicManager intrinsics_;
  ClassLoadManager classLoad_;
  FilterManager filters_;
  DuzaraCensorManager redaction_;
  IgnoredExceptionsManager ignoredExceptions_;
};

std::unique_ptr<AgentModules> makeModules(AgentApp& app) {
  return std::unique_ptr<AgentModules>(new AgentWiring(app));
}

// Read when the application is built, long after static initialisation.
const bool installed = (AgentModules::installFactory(&makeModules), true);
// Read by the class-file load hook, which may run before the application.
const bool rewriterInstalled = (Zor::ClassRewriter::install(&RozLiteClassRewriter::instance()), true);

}  // namespace
