/*
 * Checks a configuration object without a real JVM context: its starting values, the values its
 * setters derive, and the pair of functions through which it reaches the Java builder. Each test
 * makes its own object, so plain settings do not leak between tests. The installed pair is
 * different, because it is set through a static call and outlives the object. The tests that
 * depend on it therefore install what they need first, and the last one takes its fakes out again.
 * Those fakes record what they receive in one shared struct, which has to be reset before use.
 */
#include "jvm/Configuration.h"

#include <gtest/gtest.h>

using Zor::Configuration;

// Pins the value of each option before any setter has run. A changed default fails here under the
// name of its getter.
TEST(Configuration, DefaultsOfAFreshConfiguration) {
  Configuration c;
  // Matched with the expected values below by position alone, so a new row needs its number at the
  // same place there. The names serve only as failure messages.
  const std::pair<const char*, int> ints[] = {
      {"smallMethodsMaxSize", c.smallMethodsMaxSize()},
      {"dedupStackDepth", c.dedupStackDepth()},
      {"threadMemMode", c.threadMemMode()},
      {"runtimeMajorVersion", c.runtimeMajorVersion()},
      {"fixFrameThreshold", c.fixFrameThreshold()},
      {"tsfValue", c.tsfValue()},
      {"numOfFrameObjectLocals", c.numOfFrameObjectLocals()},
      {"numOfFrameIntLocals", c.numOfFrameIntLocals()},
      {"numOfFrameLongLocals", c.numOfFrameLongLocals()},
      {"numOfFrameFloatLocals", c.numOfFrameFloatLocals()},
      {"numOfFrameDoubleLocals", c.numOfFrameDoubleLocals()},
      {"numOfLeafFrameObjectLocals", c.numOfLeafFrameObjectLocals()},
      {"numOfLeafFrameIntLocals", c.numOfLeafFrameIntLocals()},
      {"numOfLeafFrameLongLocals", c.numOfLeafFrameLongLocals()},
      {"numOfLeafFrameFloatLocals", c.numOfLeafFrameFloatLocals()},
      {"numOfLeafFrameDoubleLocals", c.numOfLeafFrameDoubleLocals()},
      {"zozezuzMessagesCount", c.zozezuzMessagesCount()},
      {"zozezuzMinLogLevel", c.zozezuzMinLogLevel()},
      {"thirdSmallMethodsMaxSize", c.thirdSmallMethodsMaxSize()},
      {"throwableMaxNativeCount", c.throwableMaxNativeCount()},
      {"thirdNoStoresMethodsMaxSize", c.thirdNoStoresMethodsMaxSize()},
      {"thirdThrowlessMethodsMaxSize", c.thirdThrowlessMethodsMaxSize()},
      {"blacklistStackHashTimeout", c.blacklistStackHashTimeout()},
      {"initialStackSize", c.initialStackSize()},
      {"maxSnapshotsPerDay", c.maxSnapshotsPerDay()},
      {"maxEncodersToUse", c.maxEncodersToUse()},
  };
  // For example, the sixth number, 1, belongs to tsfValue, and the 6 after it to
  // numOfFrameObjectLocals. 1800000 is a timeout in milliseconds, which is 30 minutes.
  const int expected[] = {0, -1, 0, -1, -1, 1, 6,  6,  0,  0,       0,    4, 8,
                          4, 4,  4, -1, 0,  0, -1, -1, -1, 1800000, 1024, 6, 5};
  // Must stop the test rather than only report, since the loop below uses one index for both
  // arrays and would run past the shorter one.
  ASSERT_EQ(std::size(ints), std::size(expected));
  for (size_t i = 0; i < std::size(ints); ++i) EXPECT_EQ(ints[i].second, expected[i]) << ints[i].first;

  // These all start out false, so no list of expected values is needed. An option that starts out
  // true cannot be added here.
  const std::pair<const char*, bool> flags[] = {
      {"logFrameIds", c.logFrameIds()},
      {"logFrameLocals", c.logFrameLocals()},
      {"logAllocationStats", c.logAllocationStats()},
      {"logFrameStats", c.logFrameStats()},
      {"perfMode", c.perfMode()},
      {"disableInstructionIndexInst", c.disableInstructionIndexInst()},
      {"disableInst", c.disableInst()},
      {"disableExCallback", c.disableExCallback()},
      {"disableExCallbackInst", c.disableExCallbackInst()},
      {"disableLocals", c.disableLocals()},
      {"disableRuntimeInst", c.disableRuntimeInst()},
      {"periodicLog", c.periodicLog()},
      {"cache3rdPartyClasses", c.cache3rdPartyClasses()},
      {"disablePendingExceptions", c.disablePendingExceptions()},
      {"disableClassLoaderExceptions", c.disableClassLoaderExceptions()},
      {"debugInstrumentation", c.debugInstrumentation()},
      {"printInstrumentationException", c.printInstrumentationException()},
      {"printStatsManager", c.printStatsManager()},
      {"verboseInst", c.verboseInst()},
      {"bootTime", c.bootTime()},
      {"useJavaAllocator", c.useJavaAllocator()},
      {"disableInstrumentationFailSafe", c.disableInstrumentationFailSafe()},
      {"disableFfl", c.disableFfl()},
      {"logDiagLogs", c.logDiagLogs()},
      {"emptyFrames", c.emptyFrames()},
      {"disableLeafFrames", c.disableLeafFrames()},
      {"disableStackReallocation", c.disableStackReallocation()},
      {"vmDeathStarted", c.isVmDeathStarted()},
  };
  for (const auto& f : flags) EXPECT_FALSE(f.second) << f.first;
  // The one boolean in this test that is on by default, hence its place outside the table.
  EXPECT_TRUE(c.additionalThrottling());

  for (const std::string& text :
       {c.jarPath(), c.packagePrefix(), c.filteredPackage(), c.cachePath(), c.agentTempPath(),
        c.pathToWriteExperimentalClasses(), c.runtimeVersion(), c.bootClasspath(), c.sharedBootClasspath(),
        c.framesPackagePrefix(), c.prioritizedInfoString(), c.ignoredExceptionsInfoString(),
        c.disableMethodStoresOptimizations(), c.disableClassStoresOptimizations(),
        c.disablePackageStoresOptimizations(), c.disableMethodThrowlessOptimizations(),
        c.disableClassThrowlessOptimizations(), c.disablePackageThrowlessOptimizations()}) {
    EXPECT_TRUE(text.empty()) << text;
  }
  // The list holds addresses, so the configuration's own sets are examined and not copies. This
  // works because the getters return references to sets of one type.
  for (auto* set :
       {&c.experimentalPackagesToBan(), &c.experimentalClassesToBan(), &c.experimentalClassesToLog(),
        &c.experimentalClassesToWrite(), &c.experimental3rdPartyPackages(), &c.experimental3rdPartyClasses(),
        &c.prioritizedEntryPointsClasses(), &c.prioritizedEntryPointsPackages(),
        &c.deprioritizedEntryPointsClasses(), &c.deprioritizedEntryPointsPackages()}) {
    EXPECT_TRUE(set->empty());
  }
  EXPECT_TRUE(c.methodsToPrint().empty());
  EXPECT_TRUE(c.experimentalHitlessLocations().empty());
}

TEST(Configuration, PackagePrefixDerivesTheFramesPrefix) {
  Configuration c;
  c.setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  EXPECT_EQ(c.packagePrefix(), "com/dunmere/lorvik/agent/a/zor");
  // The frames prefix is the package prefix with "/f/v2/" added, and it is stored or computed
  // without a call of its own.
  EXPECT_EQ(c.framesPackagePrefix(), "com/dunmere/lorvik/agent/a/zor/f/v2/");
  // A second, shorter prefix shows that both values are replaced and nothing of the first remains.
  c.setPackagePrefix("p");
  EXPECT_EQ(c.packagePrefix(), "p");
  EXPECT_EQ(c.framesPackagePrefix(), "p/f/v2/");
}

TEST(Configuration, AgentTempPathDerivesTheBootClassPath) {
  Configuration c;
  c.setAgentTempPath("/cache/classes/42");
  EXPECT_EQ(c.bootClasspath(), "/cache/classes/42/bootstrap/");
  // An empty path gets no special treatment: "/bootstrap/" is still added, which gives a path
  // directly below the root.
  c.setAgentTempPath("");
  EXPECT_EQ(c.bootClasspath(), "/bootstrap/");
}

TEST(Configuration, BlacklistTimeoutIsSetInMinutesAndReadInMilliseconds) {
  Configuration c;
  // One minute is 60000 ms, so 30 gives 1800000. 40000 minutes would be 2400000000, above the int
  // limit of 2147483647, and the result stays at that limit.
  const std::pair<int, int> cases[] = {
      {30, 1800000},
      {0, 0},
      {1, 60000},
      // Too many minutes for an int of milliseconds: clamped, never negative.
      {40000, INT32_MAX}};
  // One object goes through all rows, so each call must replace the timeout before it, and zero
  // must be stored as a real value.
  for (const auto& k : cases) {
    c.setBlacklistStackHashTimeout(k.first);
    EXPECT_EQ(c.blacklistStackHashTimeout(), k.second) << k.first;
  }
}

TEST(Configuration, EntryPointsAreCopiedAndOwnSetsLeftAlone) {
  Configuration c;
  // Old entries are put in through the reference the getter returns. They must be gone after the
  // call below, which tells replacing from merging.
  c.prioritizedEntryPointsClasses() = {"old/A"};
  c.deprioritizedEntryPointsPackages() = {"old/p"};
  // Four different sets, so that two arguments stored in each other's place would show.
  Configuration::StringSet classes{"a/A"}, packages{"a/p"}, deClasses{"b/B"}, dePackages{"b/p"};
  c.setPrioritizedEntryPoints(classes, packages, deClasses, dePackages);
  EXPECT_EQ(c.prioritizedEntryPointsClasses(), classes);
  EXPECT_EQ(c.prioritizedEntryPointsPackages(), packages);
  EXPECT_EQ(c.deprioritizedEntryPointsClasses(), deClasses);
  EXPECT_EQ(c.deprioritizedEntryPointsPackages(), dePackages);
  EXPECT_EQ(classes.size(), 1u);  // the caller's sets are unchanged

  Configuration::StringSet other{"z/Z"};
  // Here the source is the very set being written. Clearing the target before copying would lose
  // a/A, so the setter has to cope with being given its own set.
  c.setPrioritizedEntryPoints(c.prioritizedEntryPointsClasses(), other, other, other);
  EXPECT_EQ(c.prioritizedEntryPointsClasses(), classes);
  EXPECT_EQ(c.prioritizedEntryPointsPackages(), other);
}

TEST(Configuration, VmDeathIsSetOnceAndForAll) {
  Configuration c;
  // Takes no argument, so this call can only turn the state on. The boot time flag below, in
  // contrast, goes both ways.
  c.setVmDeathStarted();
  EXPECT_TRUE(c.isVmDeathStarted());
  c.setBootTime(true);
  EXPECT_TRUE(c.bootTime());
  c.setBootTime(false);
  EXPECT_FALSE(c.bootTime());
}

namespace {

// What the fake builder saw; the layer below the bindings can only reach the
// Java builder through the installed pair.
struct BuilderCalls {
  // A count rather than a flag, so that binding twice in one initialize() would be noticed.
  int binds = 0;
  Zor::Context* bindContext = nullptr;
  // Keeps the address only, to tell whether the builder was given the very object under test or a
  // copy.
  const Configuration* built = nullptr;
};
// The fakes are free functions with no object of their own, so what they see has to be kept
// outside them.
BuilderCalls builderCalls;

bool fakeBind(Zor::Context* ctx) {
  ++builderCalls.binds;
  builderCalls.bindContext = ctx;
  return true;
}

// Returns an empty result, so no Java object is needed. The caller sees it as Null, and the
// recorded address is what proves that the call was made.
Zor::Returnable<Zor::Object> fakeBuild(Zor::Context* ctx, const Configuration& configuration) {
  builderCalls.built = &configuration;
  return Zor::Returnable<Zor::Object>();
}

}  // namespace

TEST(Configuration, WithoutAnInstalledBuilderNothingIsBoundOrBuilt) {
  // The pair outlives the test that set it, so it is cleared here and not assumed to be absent.
  Configuration::installBuilder({nullptr, nullptr});
  Configuration c;
  // With no function to bind through, initialize() reports failure and the build below gives Null.
  // Neither needs a context, so null is enough.
  EXPECT_FALSE(c.initialize(nullptr));
  EXPECT_TRUE(c.buildVMConfig(nullptr) == Zor::Null);
}

TEST(Configuration, TheInstalledBuilderBindsAndBuildsFromThisConfiguration) {
  // Starts the count at zero, so the single bind expected below is the one made by this test.
  builderCalls = BuilderCalls();
  Configuration::installBuilder({&fakeBind, &fakeBuild});
  Configuration c;
  auto* ctx = reinterpret_cast<Zor::Context*>(&c);  // only compared, never used
  EXPECT_TRUE(c.initialize(ctx));
  EXPECT_EQ(builderCalls.binds, 1);
  EXPECT_EQ(builderCalls.bindContext, ctx);
  EXPECT_TRUE(c.buildVMConfig(ctx) == Zor::Null);
  // Compares addresses: the builder must read from this configuration itself.
  EXPECT_EQ(builderCalls.built, &c);
  // Takes the fakes out again, or later tests in the same process would still bind and build
  // through them.
  Configuration::installBuilder({nullptr, nullptr});
}
