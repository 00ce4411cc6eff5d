// The class-loader patcher in real JVMs (the capture engine off unless a
// test says otherwise, -Xverify:all, -Xcheck:jni): class-path hosts of Debian's JBoss
// Modules, Felix and Equinox (tests/fixtures/hosts) under the agent
// library's test build, whose seam holds the retransformation batches back
// and reports each class's state bits and retransformations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kJBossLoader[] = "org/jboss/modules/ModuleClassLoader";

class LoaderPatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {OSTREL_JBOSS_MODULES_JAR, OSTREL_FELIX_JAR, OSTREL_EQUINOX_JAR}) {
      if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path << " (scripts/setup installs it)";
    }
    collector.start(TestCollector::Collector::Options());
    install.replaceAgentLibrary(OSTREL_TEST_REXFORM_AGENT);
    std::filesystem::create_directories(install.home + "/.kavrin/conf");
  }
  void TearDown() override {
    if (!collector.baseUrl().empty()) {
      EXPECT_EQ(collector.undecodableCount(), 0u);
      collector.stop();
    }
  }

  // Runs a host's main class with its arguments after the agent library
  // and a work folder; `extra` options follow the common ones.
  void run(const std::string& mainClass, const std::string& jar, const std::vector<std::string>& hostArgs,
           const std::string& extra) {
    const std::string options =
        "collector.url=" + collector.baseUrl() +
        ",token=test-token,application.name=loader-app,env.id=env-1,deployment.name=1.0"
        ",silent=false,shutdown.gracetime=0,log.limit=-1,no.req.inv=true,debug.erl=true" +
        extra;
    const std::string work = install.dir.path() + "/work";
    std::filesystem::create_directories(work);
    result = runJava(JvmArgs(mainClass)
                         .agent(install.loader(), options)
                         .verifyAll()
                         .checkJni()
                         .classpath(std::string(OSTREL_HOST_CLASSES) + ":" + fixtureClasses() + ":" + jar)
                         .args({install.agentLibrary(), work})
                         .args(hostArgs),
                     install.environment(), std::chrono::seconds(150));
    log = install.agentLog();
  }
  void runModules(const std::string& mode, const std::string& extra = ",roz=false") {
    std::vector<std::string> hostArgs = {mode};
    if (mode == "restore") hostArgs.push_back(install.home + "/.kavrin/conf/dormant.slow");
    run("fixtures.ModuleHost", OSTREL_JBOSS_MODULES_JAR, hostArgs, extra);
  }
  std::string trace() const { return runTrace(result, log); }
  void expectRanThrough() {
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(hasLine(result.out, "app done"));
    // A host that waits for the queue before it reads the facts got there.
    EXPECT_FALSE(hasLine(result.out, "queue settled false"));
    // Every rewritten class passed the verifier.
    EXPECT_THAT(log, Not(HasSubstr("Rexform failed for class")));
    EXPECT_THAT(log, Not(HasSubstr("RT-SUP: failed rewriting")));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("WARNING in native method")));
  }
  // The module loader's index (its idx$), as the queue's line on the
  // module's class gives it.
  std::string moduleLoaderIndex() const {
    std::smatch found;
    const std::regex queued("RUvo-NQ: TEST#fixtures/InModule\\[([0-9]+)\\]");
    return std::regex_search(log, found, queued) ? found[1].str() : "?";
  }

  TestCollector::Collector collector;
  AgentInstallation install;
  ChildResult result;
  std::string log;
};

// The module's class, retransformed for a feature, meets its loader not yet
// patched: one error line, and it waits. The loader class, queued when it
// was prepared, is patched; the class is queued again, passes the loader
// check and sees the agent's classes.
TEST_F(LoaderPatcher, AModuleClassWaitsForItsLoaderWhichIsPatchedAndThenSeesTheAgentsClasses) {
  runModules("patch");
  SCOPED_TRACE(trace());
  expectRanThrough();
  EXPECT_TRUE(hasLine(result.out, "module loader org.jboss.modules.ModuleClassLoader"));
  EXPECT_EQ(countOf(log, std::string("Class loader ") + kJBossLoader + " cannot load RTSup."), 1u);
  EXPECT_EQ(countOf(log, std::string("RUvo-NQ: BI CL_#") + kJBossLoader + "["), 1u);
  EXPECT_EQ(countOf(log, "RUvo-NQ: TEST#fixtures/InModule["), 1u);
  EXPECT_TRUE(hasLine(result.out, "loader class retransforms 1 rewritten true patched true waiting false"));
  // Queued again ("CL_PATCHER", no state bit, so no line) and retransformed
  // a second time, now through the features (the patcher's bit marks every
  // class it was called for); changed by none. The worker's thread has no
  // context loader.
  EXPECT_TRUE(hasLine(result.out, "module class retransforms 2 rewritten false patched true waiting false"));
  EXPECT_THAT(log, ::testing::ContainsRegex("REX-CHK: fixtures/InModule, cur-cl: "
                                            "Lorg/jboss/modules/ModuleClassLoader;/" +
                                            moduleLoaderIndex() + "(, ctx-cl: L|\n)"));
  EXPECT_THAT(log,
              ::testing::ContainsRegex(
                  "REX-CHK: org/jboss/modules/ModuleClassLoader, cur-cl: L[^ ]+;/[0-9]+(, ctx-cl: L|\n)"));
  EXPECT_TRUE(hasLine(result.out, "probe true"));
}

// With the patcher's switch off the loader is still queued at prepare, but
// retransformed unpatched, and the module's class never waits.
TEST_F(LoaderPatcher, WithTheSwitchOffTheLoaderIsQueuedButNeverPatchedAndNoClassWaits) {
  runModules("once", ",roz=false,no.cl.patcher=true");
  SCOPED_TRACE(trace());
  expectRanThrough();
  EXPECT_EQ(countOf(log, std::string("RUvo-NQ: BI CL_#") + kJBossLoader + "["), 1u);
  EXPECT_EQ(countOf(log, std::string("Class loader ") + kJBossLoader + " cannot load RTSup."), 1u);
  EXPECT_TRUE(hasLine(result.out, "loader class retransforms 1 rewritten false patched false waiting false"));
  EXPECT_TRUE(hasLine(result.out, "module class retransforms 1 rewritten false patched false waiting false"));
  EXPECT_TRUE(hasLine(result.out, "probe false"));
}

// A loader class of the host's own over JBoss Modules' loader is no bundle:
// its classes get the error line and never wait. It inherits the patched
// method, though, once the loader class it extends is patched.
TEST_F(LoaderPatcher, AModulesLoaderClassOfItsOwnIsNoBundleAndItsClassNeverWaits) {
  runModules("subclass");
  SCOPED_TRACE(trace());
  expectRanThrough();
  EXPECT_TRUE(hasLine(result.out, "module loader fixtures.SubModuleClassLoader"));
  EXPECT_EQ(countOf(log, "Class loader fixtures/SubModuleClassLoader cannot load RTSup."), 1u);
  EXPECT_EQ(countOf(log, "cannot load RTSup."), 1u);
  EXPECT_TRUE(hasLine(result.out, "module class retransforms 1 rewritten false patched false waiting false"));
  EXPECT_TRUE(hasLine(result.out, "loader class retransforms 1 rewritten true patched true waiting false"));
  EXPECT_TRUE(hasLine(result.out, "probe true"));
}

// With the capture engine on the patcher does nothing: no loader class is
// queued.
TEST_F(LoaderPatcher, WithTheCaptureEngineOnNoLoaderIsQueued) {
  runModules("once", "");
  SCOPED_TRACE(trace());
  expectRanThrough();
  EXPECT_THAT(log, Not(HasSubstr("RUvo-NQ: BI CL_")));
  // The engine's own rewrite; its loader saw the agent's classes at once.
  EXPECT_TRUE(hasLine(result.out, "module class retransforms 1 rewritten true patched true waiting false"));
  EXPECT_TRUE(hasLine(result.out, "loader class retransforms 0 rewritten false patched false waiting false"));
}

// The gradual hibernation's "CL" step retransforms the patched loader class
// back: a module made afterwards no longer sees the agent's classes.
TEST_F(LoaderPatcher, GradualHibernationRestoresThePatchedLoaderAtItsStep) {
  runModules("restore", ",roz=false,hiber.interval=1,hiber.ruvo.interval=1");
  SCOPED_TRACE(trace());
  expectRanThrough();
  EXPECT_TRUE(hasLine(result.out, "probe true"));
  EXPECT_TRUE(hasLine(result.out, "probe in a new module true"));
  EXPECT_THAT(log, HasSubstr("About to cancel CL instrumentation"));
  EXPECT_TRUE(hasLine(result.out, "loader class retransforms 2"));
  EXPECT_TRUE(hasLine(result.out, "probe after restore false"));
}

// Felix's and Equinox's bundle loaders are subclasses of the loader classes
// the patcher knows: the loader class is queued once, patched once, and a
// bundle's class then sees the agent's classes (a second bundle too). The
// host releases the queue only after a batch found it held, as on a loaded
// machine, so the loader class must outlive that batch in the queue.
TEST_F(LoaderPatcher, FelixAndEquinoxLoaderClassesAreQueuedAndPatchedOnce) {
  struct Case {
    const char* framework;
    const char* jar;
    const char* loaderClass;
    const char* instanceClass;
  } cases[] = {
      {"felix", OSTREL_FELIX_JAR, "org/apache/felix/framework/BundleWiringImpl$BundleClassLoader",
       "org.apache.felix.framework.BundleWiringImpl$BundleClassLoaderJava5"},
      {"equinox", OSTREL_EQUINOX_JAR, "org/eclipse/osgi/internal/loader/ModuleClassLoader",
       "org.eclipse.osgi.internal.loader.EquinoxClassLoader"},
  };
  for (const Case& c : cases) {
    run("fixtures.BundleHost", c.jar, {c.framework}, ",roz=false");
    SCOPED_TRACE(std::string(c.framework) + "\n" + trace());
    expectRanThrough();
    EXPECT_TRUE(hasLine(result.out, std::string("bundle loader ") + c.instanceClass + " is a true"));
    EXPECT_EQ(countOf(log, std::string("RUvo-NQ: BI CL_#") + c.loaderClass + "["), 1u);
    EXPECT_TRUE(hasLine(result.out, "loader class retransforms 1 rewritten true patched true waiting false"));
    EXPECT_TRUE(hasLine(result.out, "probe before false"));
    EXPECT_TRUE(hasLine(result.out, "held batches passed true"));
    EXPECT_TRUE(hasLine(result.out, "probe after true"));
    EXPECT_TRUE(hasLine(result.out, "probe in a second bundle true"));
    std::filesystem::remove_all(install.dir.path() + "/work");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(install.logsDir(), error))
      std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace
