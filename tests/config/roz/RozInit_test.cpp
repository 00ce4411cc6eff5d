// Roz::init: the order of its steps and what reaches the JVM layer.
#include "config/roz/RozInit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/AgentConfigParams.h"
#include "config/AgentLogLines.h"
#include "config/AgentSettings.h"
#include "config/EnvPaths.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "jvm/Configuration.h"
#include "platform/IPCFiles.h"
#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;
using P = AgentConfigParams;

namespace {

// Records each call of the JVM layer's configuration by name, with the
// agent-log lines written since the previous call in between, so the test
// sees the whole sequence.
class RecordingConfiguration {
 public:
  using StringSet = std::set<std::string>;
  using MethodMap = std::map<std::string, std::set<std::string>>;

  // The capture is held by reference and must outlive this object. In the tests it belongs to the
  // fixture's app_, while the recorder is a local of the test body. The shared path is copied in.
  RecordingConfiguration(const CaptureChannel& capture, std::string shared)
      : capture_(capture), shared_(std::move(shared)) {}

  // Lines logged after the last recorded call are still waiting in the capture, so they are
  // drained here before the copy is returned. A second call adds nothing twice, since drained
  // lines are counted.
  std::vector<std::string> sequence() {
    drainLog();
    return sequence_;
  }

// Makes one setter that drops its value and records only its own name, taken with the # operator:
// RECORD_SETTER(setPerfMode, bool) becomes void setPerfMode(bool) recording "setPerfMode". Values
// are checked in ValuesReachTheJvmLayer instead.
#define RECORD_SETTER(name, type) \
  void name(type) {               \
    record(#name);                \
  }
  // The class has no base, yet init takes it as well as Zor::Configuration, so each method init
  // calls must exist here under the same name. The order of these lines is free; the recorded
  // order comes from the calls.
  RECORD_SETTER(setLogAllocationStats, bool)
  RECORD_SETTER(setLogFrameStats, bool)
  RECORD_SETTER(setPathToWriteExperimentalClasses, const std::string&)
  RECORD_SETTER(setSmallMethodsMaxSize, int32_t)
  RECORD_SETTER(setDedupStackDepth, int32_t)
  RECORD_SETTER(setDisableInstructionIndexInst, bool)
  RECORD_SETTER(setPerfMode, bool)
  RECORD_SETTER(setThreadMemMode, int32_t)
  RECORD_SETTER(setVerboseInst, bool)
  RECORD_SETTER(setLogFrameIds, bool)
  RECORD_SETTER(setLogFrameLocals, bool)
  RECORD_SETTER(setFixFrameThreshold, int32_t)
  RECORD_SETTER(setNumOfFrameObjectLocals, int32_t)
  RECORD_SETTER(setNumOfFrameIntLocals, int32_t)
  RECORD_SETTER(setNumOfFrameLongLocals, int32_t)
  RECORD_SETTER(setNumOfFrameFloatLocals, int32_t)
  RECORD_SETTER(setNumOfFrameDoubleLocals, int32_t)
  RECORD_SETTER(setNumOfLeafFrameObjectLocals, int32_t)
  RECORD_SETTER(setNumOfLeafFrameIntLocals, int32_t)
  RECORD_SETTER(setNumOfLeafFrameLongLocals, int32_t)
  RECORD_SETTER(setNumOfLeafFrameFloatLocals, int32_t)
  RECORD_SETTER(setNumOfLeafFrameDoubleLocals, int32_t)
  RECORD_SETTER(setBlacklistStackHashTimeout, int32_t)
  RECORD_SETTER(setUseJavaAllocator, bool)
  RECORD_SETTER(setInitialStackSize, int32_t)
  RECORD_SETTER(setDisableStackReallocation, bool)
  RECORD_SETTER(setDisableInst, bool)
  RECORD_SETTER(setDisableExCallback, bool)
  RECORD_SETTER(setDisableExCallbackInst, bool)
  RECORD_SETTER(setDisableLocals, bool)
  RECORD_SETTER(setDisableRuntimeInst, bool)
  RECORD_SETTER(setPeriodicLog, bool)
  RECORD_SETTER(setCache3rdPartyClasses, bool)
  RECORD_SETTER(setDisablePendingExceptions, bool)
  RECORD_SETTER(setDisableClassLoaderExceptions, bool)
  RECORD_SETTER(setPrintInstrumentationException, bool)
  RECORD_SETTER(setPrintStatsManager, bool)
  RECORD_SETTER(setDisableInstrumentationFailSafe, bool)
  RECORD_SETTER(setDisableFfl, bool)
  RECORD_SETTER(setLogDiagLogs, bool)
  RECORD_SETTER(setEmptyFrames, bool)
  RECORD_SETTER(setDisableLeafFrames, bool)
  RECORD_SETTER(setThirdSmallMethodsMaxSize, int32_t)
  RECORD_SETTER(setThrowableMaxNativeCount, int32_t)
  RECORD_SETTER(setThirdNoStoresMethodsMaxSize, int32_t)
  RECORD_SETTER(setDisableMethodStoresOptimizations, const std::string&)
  RECORD_SETTER(setDisableClassStoresOptimizations, const std::string&)
  RECORD_SETTER(setDisablePackageStoresOptimizations, const std::string&)
  RECORD_SETTER(setThirdThrowlessMethodsMaxSize, int32_t)
  RECORD_SETTER(setDisableMethodThrowlessOptimizations, const std::string&)
  RECORD_SETTER(setDisableClassThrowlessOptimizations, const std::string&)
  RECORD_SETTER(setDisablePackageThrowlessOptimizations, const std::string&)
  RECORD_SETTER(setMaxSnapshotsPerDay, int32_t)
  RECORD_SETTER(setMaxEncodersToUse, int32_t)
  RECORD_SETTER(setAdditionalThrottling, bool)
#undef RECORD_SETTER

  const std::string& sharedBootClasspath() {
    // A read is recorded like a setter, because the test also fixes when init asks for the path:
    // after the line "Roz bootstrap path." and before "Parsing Roz settings."
    record("sharedBootClasspath");
    return shared_;
  }
  // This and the getters below return a reference that the caller can fill. What gets recorded is
  // the moment the collection is fetched, not what is put into it.
  StringSet& experimentalPackagesToBan() {
    return set("experimentalPackagesToBan");
  }
  StringSet& experimentalClassesToBan() {
    return set("experimentalClassesToBan");
  }
  StringSet& experimentalClassesToLog() {
    return set("experimentalClassesToLog");
  }
  StringSet& experimentalClassesToWrite() {
    return set("experimentalClassesToWrite");
  }
  StringSet& experimental3rdPartyPackages() {
    return set("experimental3rdPartyPackages");
  }
  StringSet& experimental3rdPartyClasses() {
    return set("experimental3rdPartyClasses");
  }
  MethodMap& experimentalHitlessLocations() {
    return map("experimentalHitlessLocations");
  }
  MethodMap& methodsToPrint() {
    return map("methodsToPrint");
  }

 private:
  // Copies only the lines not seen before. With logSeen_ at 1 and two lines in the capture, just
  // lines[1] is appended, and logSeen_ becomes 2. This relies on the capture growing and keeping
  // its order. The "log: " prefix keeps a line apart from a method name.
  void drainLog() {
    std::vector<std::string> lines = agentLogTexts(capture_);
    for (size_t i = logSeen_; i < lines.size(); ++i) sequence_.push_back("log: " + lines[i]);
    logSeen_ = lines.size();
  }
  void record(const std::string& name) {
    // Draining comes first, so a line logged before this call also stands before it in the
    // sequence. The other way round, "sharedBootClasspath" would land ahead of "Roz bootstrap
    // path."
    drainLog();
    sequence_.push_back(name);
  }
  StringSet& set(const std::string& name) {
    record(name);
    // The first use of a name creates an empty set. References into a std::map stay valid when
    // other keys are added, so the caller may hold several of these collections at once.
    return sets_[name];
  }
  MethodMap& map(const std::string& name) {
    record(name);
    return maps_[name];
  }

  const CaptureChannel& capture_;
  std::string shared_;
  std::vector<std::string> sequence_;
  // Number of captured lines already copied. It starts at 0, so lines logged before the recorder
  // was built would show up first in the sequence.
  size_t logSeen_ = 0;
  std::map<std::string, StringSet> sets_;
  std::map<std::string, MethodMap> maps_;
};

// The settings registry and the Roz object are shared by the whole process, so each test puts the
// registry back to bare declarations before it runs and clears it afterwards. The locks folder is
// made once for the suite.
class RozInitTest : public ::testing::Test {
 protected:
  // Runs before the first test, so the path is set by the time a test builds its AgentSettings.
  static void SetUpTestSuite() {
    // A settings layer opens its inter-process lock file in the locks folder.
    locks() = freshLocks();
    IPCFiles::setLocksPath(locks());
  }
  // The error_code overload reports a failed removal through its argument instead of throwing, and
  // the result is dropped on purpose: a leftover folder should not fail the suite.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(locks(), ignored);
  }
  // A function-local static gives both static suite hooks the same string without a separate
  // definition outside the class.
  static std::string& locks() {
    static std::string path;
    return path;
  }
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder. create_directories accepts a folder that is already there.
  static std::string freshLocks() {
    fs::path dir = fs::temp_directory_path() / ("roz-init-locks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir.string();
  }

  void SetUp() override {
    roz();  // made once; it registers too, so registration is redone below
    // The reset drops values loaded by an earlier test along with the declarations, which is why
    // registerSettings has to follow it.
    GlobalSettings::instance().reset();
    Roz::registerSettings();
  }
  // Leaves no loaded values behind for other suites in the same binary.
  void TearDown() override { GlobalSettings::instance().reset(); }

  // The application keeps its Roz for the whole process; so do the tests.
  static Roz& roz() {
    // Created on the first call and never deleted, so no Roz destructor runs while the process
    // shuts down.
    static Roz* kept = new Roz();
    return *kept;
  }
  // Keys are given as they appear in a properties source, and values as text. Call it before init,
  // which reads the settings while it runs.
  static void load(const GlobalSettings::KeyMap& map) {
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
  }

  // GoogleTest builds a new fixture object for each test, so both members are made anew. They
  // exist before SetUp runs, and therefore before the first Roz is created.
  TempFolder folder_;
  TestApplicationServices app_{"RozInitTest"};
};

TEST_F(RozInitTest, StepsRunInTheirOrder) {
  const std::string tempPath = folder_.file("classes/42");
  const std::string shared = folder_.file("classes/bootstrap");
  AgentSettings settings(nullptr, 0);
  // Built after the settings but with nothing seen yet, so an agent-log line written earlier in
  // this test would become the first entry and break the match.
  RecordingConfiguration config(app_.capture(), shared);
  roz().init(tempPath, config, settings);

  // Log lines split the calls into phases: plain engine values, then the bootstrap folders, the
  // parsed lists, and the remaining switches and limits. A new setter in init needs an entry here
  // at its exact place, and a RECORD_SETTER line above.
  const std::vector<std::string> expected = {
      "setLogAllocationStats",
      "setLogFrameStats",
      "setPathToWriteExperimentalClasses",
      "setSmallMethodsMaxSize",
      "setDedupStackDepth",
      "setDisableInstructionIndexInst",
      "setPerfMode",
      "setThreadMemMode",
      "setVerboseInst",
      "setLogFrameIds",
      "setLogFrameLocals",
      "setFixFrameThreshold",
      "setNumOfFrameObjectLocals",
      "setNumOfFrameIntLocals",
      "setNumOfFrameLongLocals",
      "setNumOfFrameFloatLocals",
      "setNumOfFrameDoubleLocals",
      "setNumOfLeafFrameObjectLocals",
      "setNumOfLeafFrameIntLocals",
      "setNumOfLeafFrameLongLocals",
      "setNumOfLeafFrameFloatLocals",
      "setNumOfLeafFrameDoubleLocals",
      "setBlacklistStackHashTimeout",
      "setUseJavaAllocator",
      "setInitialStackSize",
      "setDisableStackReallocation",
      "log: Roz bootstrap path.",
      "sharedBootClasspath",
      "log: Parsing Roz settings.",
      "experimentalPackagesToBan",
      "experimentalClassesToBan",
      "experimentalClassesToLog",
      "experimentalClassesToWrite",
      "experimental3rdPartyPackages",
      "experimental3rdPartyClasses",
      "experimentalHitlessLocations",
      "methodsToPrint",
      "log: Configuring Roz.",
      "setDisableInst",
      "setDisableExCallback",
      "setDisableExCallbackInst",
      "setDisableLocals",
      "setDisableRuntimeInst",
      "setPeriodicLog",
      "setCache3rdPartyClasses",
      "setDisablePendingExceptions",
      "setDisableClassLoaderExceptions",
      "setPrintInstrumentationException",
      "setPrintStatsManager",
      "setDisableInstrumentationFailSafe",
      "setDisableFfl",
      "setLogDiagLogs",
      "setEmptyFrames",
      "setDisableLeafFrames",
      "setThirdSmallMethodsMaxSize",
      "setThrowableMaxNativeCount",
      "setThirdNoStoresMethodsMaxSize",
      "setDisableMethodStoresOptimizations",
      "setDisableClassStoresOptimizations",
      "setDisablePackageStoresOptimizations",
      "setThirdThrowlessMethodsMaxSize",
      "setDisableMethodThrowlessOptimizations",
      "setDisableClassThrowlessOptimizations",
      "setDisablePackageThrowlessOptimizations",
      "setMaxSnapshotsPerDay",
      "setMaxEncodersToUse",
      "setAdditionalThrottling",
  };
  // Whole vectors are compared, so a missing, repeated or moved step fails, as does a line logged
  // after the last setter.
  EXPECT_EQ(config.sequence(), expected);
  // Both folders were made, with their parents.
  EXPECT_TRUE(fs::is_directory(tempPath + "/bootstrap"));
  EXPECT_TRUE(fs::is_directory(shared));
}

// The inputs are picked so that the value arriving differs from the text given: inverted, clamped,
// turned into a bool or rewritten with slashes. Some keys are left out to check defaults.
TEST_F(RozInitTest, ValuesReachTheJvmLayer) {
  load({{"kavrin.quenta.roz.no.perf.mode", "true"},
        {"kavrin.quenta.roz.frame.max.objects", "-5"},
        {"kavrin.quenta.roz.leaf.frame.max.ints", "3"},
        {"kavrin.quenta.roz.blacklist.stack.timeout", "-1"},
        {"kavrin.quenta.roz.thread.mem.mode", "7"},
        {"kavrin.quenta.roz.log.frame.stats", "5"},
        {"kavrin.quenta.roz.disable.method.stores.opts", "com.a.B.m"},
        {"kavrin.quenta.roz.disable.package.no.throw.opts", "com.a,com.b"},
        {"kavrin.quenta.roz.banned.packages", " com.a.b , com.c "},
        {"kavrin.quenta.roz.log.classes", "com.x.Y"},
        {"kavrin.quenta.roz.hitless.locations", "com.a.B[foo,bar]"},
        {"kavrin.quenta.roz.log.methods", "com.c.D[baz]"},
        {"kavrin.quenta.roz.no.inst", ""},
        {"kavrin.quenta.roz.verbose.diag", "true"}});
  AgentSettings settings(nullptr, 0);
  // The two limits come from agent arguments rather than from the settings registry, so init has
  // to combine both sources.
  settings.parseArgument(P::MAA_MAX_SNAPSHOTS_PER_DAY, "9");
  settings.parseArgument(P::MAA_MAX_ENCODERS_TO_USE, "3");
  Zor::Configuration config;
  // init reads this path to create the shared folder, so it is set beforehand.
  config.setSharedBootClasspath(folder_.file("shared/bootstrap"));
  roz().init(folder_.file("classes/1"), config, settings);

  // The setting is the negative form: no.perf.mode given as true must arrive as perfMode false.
  EXPECT_FALSE(config.perfMode());
  // The -5 loaded above is below zero and arrives as 0.
  EXPECT_EQ(config.numOfFrameObjectLocals(), 0);
  EXPECT_EQ(config.numOfLeafFrameIntLocals(), 3);
  // This key was not loaded, so the declared default of 4 arrives. The neighbouring int count was
  // loaded as 3, which shows that the two are not mixed up.
  EXPECT_EQ(config.numOfLeafFrameObjectLocals(), 4);
  // A negative timeout becomes 0 and not -60000, which a bare conversion from minutes to
  // milliseconds would give.
  EXPECT_EQ(config.blacklistStackHashTimeout(), 0);
  // Mode 7 is outside 0 to 3 and reads as 2.
  EXPECT_EQ(config.threadMemMode(), 2);
  // The setting is an int, but the JVM layer takes a bool: 5 arrives as true.
  EXPECT_TRUE(config.logFrameStats());
  // The optimisation lists stay a single string with dots turned into slashes, commas included,
  // while the ban and log lists below are split into sets.
  EXPECT_EQ(config.disableMethodStoresOptimizations(), "com/a/B/m");
  EXPECT_EQ(config.disablePackageThrowlessOptimizations(), "com/a,com/b");
  EXPECT_EQ(config.experimentalPackagesToBan(), (std::set<std::string>{"com/a/b", "com/c"}));
  EXPECT_EQ(config.experimentalClassesToLog(), (std::set<std::string>{"com/x/Y"}));
  // Methods are kept in a set, so "foo,bar" compares equal to bar and foo in sorted order.
  EXPECT_EQ(config.experimentalHitlessLocations(),
            (Zor::Configuration::MethodMap{{"com/a/B", {"bar", "foo"}}}));
  EXPECT_EQ(config.methodsToPrint(), (Zor::Configuration::MethodMap{{"com/c/D", {"baz"}}}));
  // The key was loaded with an empty value, which counts as switched on.
  EXPECT_TRUE(config.disableInst());
  EXPECT_TRUE(config.logDiagLogs());
  EXPECT_EQ(config.maxSnapshotsPerDay(), 9);
  EXPECT_EQ(config.maxEncodersToUse(), 3);
  // From here on the keys were not loaded, so these are the declared defaults.
  EXPECT_EQ(config.thirdNoStoresMethodsMaxSize(), 45);
  EXPECT_EQ(config.throwableMaxNativeCount(), 10);
  EXPECT_EQ(config.initialStackSize(), 1024);
  EXPECT_FALSE(config.additionalThrottling());
}

TEST_F(RozInitTest, ProcessClassesFolderIsInTheUserCache) {
  EnvPaths user("user", folder_.file("home/.kavrin"), true);
  // The last path part is the process id, so process 42 would get cache/classes/42 under the user
  // folder and share it with no other running process.
  EXPECT_EQ(Roz::processClassesDir(user),
            folder_.file("home/.kavrin/cache/classes/") + std::to_string(ZizoDude::ProcessImpl::id()));
  EXPECT_NE(roz().hitStatsManager(), nullptr);
}

TEST_F(RozInitTest, BlacklistTimeoutIsKeptInMilliseconds) {
  AgentSettings settings(nullptr, 0);
  Zor::Configuration config;
  config.setSharedBootClasspath(folder_.file("shared"));
  roz().init(folder_.file("t"), config, settings);
  // Declared in minutes and passed on in milliseconds: the default 30 gives 30 * 60 * 1000 =
  // 1800000.
  EXPECT_EQ(config.blacklistStackHashTimeout(), 1800000);
  EXPECT_TRUE(config.perfMode());
}

TEST_F(RozInitTest, RuntimeInstrumentationIsOffWithoutInvocationStatistics) {
  AgentSettings on(nullptr, 0);
  AgentSettings noReqInv(nullptr, 0);
  // The argument acts as a switch, so its value is left empty.
  noReqInv.parseArgument(P::MAA_KILL_REQ_INV_PC, "");
  // Both preconditions are asserted, since the expectations below prove nothing unless the two
  // objects really differ in this flag.
  ASSERT_TRUE(on.keepReqInvEnabled());
  ASSERT_FALSE(noReqInv.keepReqInvEnabled());
  EXPECT_FALSE(Roz::disableRuntimeInst(on));
  EXPECT_TRUE(Roz::disableRuntimeInst(noReqInv));
  // Either cause is enough: with invocation statistics still on, the property alone turns runtime
  // instrumentation off. It is loaded last because the registry is global and would spoil the
  // check on the same object above.
  load({{"kavrin.quenta.roz.no.runtime.inst", "true"}});
  EXPECT_TRUE(Roz::disableRuntimeInst(on));
}

TEST_F(RozInitTest, ExistingFoldersAreReportedOnlyForTheProcessFolder) {
  const std::string tempPath = folder_.file("classes/7");
  const std::string shared = folder_.file("classes/bootstrap");
  // Both folders exist before init. For the process folder that is reported as an error; for the
  // shared one it must pass without an error.
  fs::create_directories(tempPath + "/bootstrap");
  fs::create_directories(shared);
  AgentSettings settings(nullptr, 0);
  Zor::Configuration config;
  config.setSharedBootClasspath(shared);
  roz().init(tempPath, config, settings);

  std::vector<std::string> errors;
  for (const auto& entry : app_.capture().entries()) {
    if (entry.priority == Poco::Message::PRIO_ERROR) errors.push_back(agentLogText(entry));
  }
  // Asserted rather than expected, because errors[0] is read next. A second error would mean that
  // the existing shared folder was reported too.
  ASSERT_EQ(errors.size(), 1u);
  const std::string lead =
      "Failed to create bootstrap directory for classes at: " + tempPath + "/bootstrap: ";
  // Only the start is compared; the text after the last colon gives the cause and is not fixed
  // here.
  EXPECT_EQ(errors[0].substr(0, lead.size()), lead);
  // Initialisation went on to the end.
  EXPECT_EQ(agentLogTexts(app_.capture()).back(), "Configuring Roz.");
  // Set near the very end of init, so a match shows that the error did not stop the later steps.
  // Comparing with settings keeps the test free of the default number.
  EXPECT_EQ(config.maxEncodersToUse(), settings.maxEncodersToUse());
}

TEST_F(RozInitTest, SharedFolderThatCannotBeMadeIsReported) {
  // A file where a parent folder should be.
  std::ofstream(folder_.file("blocker")) << "x";
  AgentSettings settings(nullptr, 0);
  Zor::Configuration config;
  // A regular file cannot hold a folder, so creating blocker/bootstrap has to fail.
  config.setSharedBootClasspath(folder_.file("blocker/bootstrap"));
  roz().init(folder_.file("classes/8"), config, settings);
  std::vector<std::string> lines = agentLogTexts(app_.capture());
  const std::string lead = "Failed to create shared boot classpath directory for classes at: " +
                           folder_.file("blocker/bootstrap") + ": ";
  bool found = false;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const std::string& line : lines) found = found || line.rfind(lead, 0) == 0;
  EXPECT_TRUE(found);
  // The failure for the shared folder leaves the process folder unaffected.
  EXPECT_TRUE(fs::is_directory(folder_.file("classes/8/bootstrap")));
}

}  // namespace
