/*
 * Drives a four-layer chain of AgentSettings through text keys, protobuf messages and the global
 * configuration map, and compares what its accessors then answer. Answers are turned into text, so
 * one table of readers and one table of defaults serve flags, numbers, strings and sets alike.
 * Most table-driven tests write to a fresh chain and then take the difference from the defaults,
 * which makes an unwanted side effect fail as surely as a missing change. The fixture points file
 * output at a per-process temporary directory. It also resets the state that outlives a chain:
 * optimized mode, the configuration map and the logger framework hook.
 */
#include "config/AgentSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentLogLines.h"
#include "config/AgentConfigurations.h"
#include "platform/IPCFiles.h"
#include "platform/LogCapture.h"
#include "protocol/messages/App.pb.h"

namespace fs = std::filesystem;

namespace {

// Each accessor's answer as text, so one table covers every value type.
using Reader = std::function<std::string(const AgentSettings&)>;

// Uses the stream's default format, and the expected texts in the tables depend on it: a ratio of
// 1.0 prints as "1" and 0.25 as "0.25".
template <class T>
std::string show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// A non-template overload wins over the template for an exact bool match. Without it flags would
// print as 1 and 0 and match nothing in the tables.
std::string show(bool value) {
  return value ? "true" : "false";
}
// Joins the items with commas in the set's own iteration order, which the expected strings rely
// on. The braces keep an empty set, "{}", distinct from an empty text setting, "".
std::string show(const AgentSettings::TextSet& set) {
  std::string out;
  for (const auto& item : set) out += (out.empty() ? "" : ",") + item;
  return "{" + out + "}";
}

// Builds the initializer of one Accessor: the stringized name and a captureless lambda that calls
// the same accessor. The matching show() overload is picked at compile time from the accessor's
// return type. Since the name comes from the token itself, it has to appear in defaults() with the
// same spelling.
#define READ(accessor)                                                   \
  {                                                                      \
#accessor, [](const AgentSettings& s) { return show(s.accessor()); } \
  }

// Pairs an accessor's name with its reader. The name points at a string literal made by READ, so
// nothing has to own it.
struct Accessor {
  const char* name;
  Reader read;
};

// The table is built on first use and then shared by the whole run. A new entry also needs one in
// defaults(), because changed() looks each name up there with at(), which throws when the name is
// absent.
const std::vector<Accessor>& accessors() {
  static const std::vector<Accessor> all = {READ(isLocalCapabilityEnabled),
                                            READ(isExceptionCallbackEnabled),
                                            READ(keepHandlingExceptionCallback),
                                            READ(keepHandlingDoubleAgent),
                                            READ(keepDiriEnabled),
                                            READ(keepZozezuzEnabled),
                                            READ(keepRUvoEnabled),
                                            READ(keepCLPatcherEnabled),
                                            READ(keepReqInvEnabled),
                                            READ(keepPendingHitEnabled),
                                            READ(keepDozedEnabled),
                                            READ(keepRovudaEnabled),
                                            READ(keepAgentContextEnabled),
                                            READ(logToConsole),
                                            READ(keepHandlingFinallyEnabled),
                                            READ(keepHandlingSwallowEnabled),
                                            READ(keepVoidWalkEnabled),
                                            READ(extraRetransformLogs),
                                            READ(oneHitPerRequest),
                                            READ(keepTlpkEnabled),
                                            READ(preventMethodParamAnnotationRexform),
                                            READ(preventInvokeDynamicRexform),
                                            READ(keepZazovizoEnabled),
                                            READ(keepLogFaceEnabled),
                                            READ(keepEtlEnabled),
                                            READ(keepDiriTinyLinksEnabled),
                                            READ(keepContextCalculation),
                                            READ(contextDebuggingEnabled),
                                            READ(verboseClassLoading),
                                            READ(keepAmonEnabled),
                                            READ(maxStringEncodingSize),
                                            READ(maxArrayEncodingSize),
                                            READ(maxHandledStackDepth),
                                            READ(diriMinLogLevel),
                                            READ(zozezuzMessagesCount),
                                            READ(zozezuzMessageMaxLength),
                                            READ(zozezuzMinLogLevel),
                                            READ(maxLogFaceId),
                                            READ(minTimeBetweenNativeDiri),
                                            READ(minTimeBetweenLogFlushes),
                                            READ(minMessagesPerBatch),
                                            READ(externalLogBatchSize),
                                            READ(shortUrlPrefix),
                                            READ(optimizeMethods),
                                            READ(optimizePackages),
                                            READ(exThrottlingRatio),
                                            READ(exThrottlingMillis),
                                            READ(disableBootTime),
                                            READ(bootTimeMillis),
                                            READ(allowDebbuging),
                                            READ(disableHandlingExceptionMillis),
                                            READ(maxEncodersToUse),
                                            READ(fastExThrowTimeFrameSecs),
                                            READ(maxRecursionDepth),
                                            READ(extraStatsLogs),
                                            READ(organizationId),
                                            READ(accountId),
                                            READ(projectId),
                                            READ(token),
                                            READ(agentName),
                                            READ(sourcePath),
                                            READ(symbolsPath),
                                            READ(hybridSourcePath),
                                            READ(machineName),
                                            READ(deploymentName),
                                            READ(disasm),
                                            READ(bpLogPath),
                                            READ(exMetrixBpLogPath),
                                            READ(envId),
                                            READ(executionId),
                                            READ(contextStatsEnabled),
                                            READ(loaderLimitedInst),
                                            READ(experimentalJavaEnabled),
                                            READ(diagnosticsEnabled),
                                            READ(diagnosticsInterval),
                                            READ(hibernateInterval),
                                            READ(hibernateRuvoInterval),
                                            READ(noBootTimeEtlMillis),
                                            READ(statsInterval),
                                            READ(perTransactionLogs),
                                            READ(debugCompileStats),
                                            READ(logThreads),
                                            READ(deleteAbandonedClsf),
                                            READ(supportedLoggerFrameworksEnabled),
                                            READ(supportedLoggerFrameworks),
                                            READ(cyclopsInterval),
                                            READ(timersMode),
                                            READ(fastClassCache),
                                            READ(debugLde),
                                            READ(unbannedPackages),
                                            READ(unbanProxies),
                                            READ(prioritizedClasses),
                                            READ(prioritizedPackages),
                                            READ(deprioritizedClasses),
                                            READ(deprioritizedPackages),
                                            READ(ignorePrerequisiteFlags),
                                            READ(useHeapMetrics),
                                            READ(verboseDiag),
                                            READ(ldeLogLocals),
                                            READ(disable3rdPartyIICalculation),
                                            READ(maxSnapshotsPerDay),
                                            READ(useSslVerification),
                                            READ(logLimit),
                                            READ(logUserLogs)};
  return all;
}

// Finds a reader by name with a linear scan. A misspelled name in a test table throws, so that
// test fails instead of quietly checking nothing. The returned reference stays valid because the
// static table is not modified after it is built.
const Accessor& accessor(const std::string& name) {
  for (const auto& a : accessors())
    if (name == a.name) return a;
  throw std::runtime_error("no accessor " + name);
}

// Every accessor's answer on a fresh chain; the short-URL prefix is derived
// only by init, so it stays empty here.
const std::map<std::string, std::string>& defaults() {
  // The values are written exactly as show() prints them: "true" or "false" for flags, "1" for the
  // ratio 1.0, "{}" for an empty set and "" for an empty text.
  static const std::map<std::string, std::string> all = {{"isLocalCapabilityEnabled", "true"},
                                                         {"isExceptionCallbackEnabled", "true"},
                                                         {"keepHandlingExceptionCallback", "true"},
                                                         {"keepHandlingDoubleAgent", "true"},
                                                         {"keepDiriEnabled", "true"},
                                                         {"keepZozezuzEnabled", "true"},
                                                         {"keepRUvoEnabled", "true"},
                                                         {"keepCLPatcherEnabled", "true"},
                                                         {"keepReqInvEnabled", "true"},
                                                         {"keepPendingHitEnabled", "true"},
                                                         {"keepDozedEnabled", "true"},
                                                         {"keepRovudaEnabled", "true"},
                                                         {"keepAgentContextEnabled", "true"},
                                                         {"logToConsole", "false"},
                                                         {"keepHandlingFinallyEnabled", "true"},
                                                         {"keepHandlingSwallowEnabled", "true"},
                                                         {"keepVoidWalkEnabled", "true"},
                                                         {"extraRetransformLogs", "false"},
                                                         {"oneHitPerRequest", "false"},
                                                         {"keepTlpkEnabled", "true"},
                                                         {"preventMethodParamAnnotationRexform", "true"},
                                                         {"preventInvokeDynamicRexform", "false"},
                                                         {"keepZazovizoEnabled", "true"},
                                                         {"keepLogFaceEnabled", "true"},
                                                         {"keepEtlEnabled", "false"},
                                                         {"keepDiriTinyLinksEnabled", "true"},
                                                         {"keepContextCalculation", "true"},
                                                         {"contextDebuggingEnabled", "false"},
                                                         {"verboseClassLoading", "false"},
                                                         {"keepAmonEnabled", "true"},
                                                         {"maxStringEncodingSize", "300"},
                                                         {"maxArrayEncodingSize", "25"},
                                                         {"maxHandledStackDepth", "2000"},
                                                         {"diriMinLogLevel", "3"},
                                                         {"zozezuzMessagesCount", "250"},
                                                         {"zozezuzMessageMaxLength", "10000"},
                                                         {"zozezuzMinLogLevel", "0"},
                                                         {"maxLogFaceId", "2000"},
                                                         {"minTimeBetweenNativeDiri", "600000"},
                                                         {"minTimeBetweenLogFlushes", "10000"},
                                                         {"minMessagesPerBatch", "100"},
                                                         {"externalLogBatchSize", "20"},
                                                         {"shortUrlPrefix", ""},
                                                         {"optimizeMethods", ""},
                                                         {"optimizePackages", ""},
                                                         {"exThrottlingRatio", "1"},
                                                         {"exThrottlingMillis", "1000"},
                                                         {"disableBootTime", "false"},
                                                         {"bootTimeMillis", "0"},
                                                         {"allowDebbuging", "false"},
                                                         {"disableHandlingExceptionMillis", "0"},
                                                         {"maxEncodersToUse", "5"},
                                                         {"fastExThrowTimeFrameSecs", "0"},
                                                         {"maxRecursionDepth", "5"},
                                                         {"extraStatsLogs", "false"},
                                                         {"organizationId", ""},
                                                         {"accountId", ""},
                                                         {"projectId", ""},
                                                         {"token", ""},
                                                         {"agentName", ""},
                                                         {"sourcePath", ""},
                                                         {"symbolsPath", ""},
                                                         {"hybridSourcePath", ""},
                                                         {"machineName", ""},
                                                         {"deploymentName", ""},
                                                         {"disasm", ""},
                                                         {"bpLogPath", ""},
                                                         {"exMetrixBpLogPath", ""},
                                                         {"envId", ""},
                                                         {"executionId", ""},
                                                         {"contextStatsEnabled", "true"},
                                                         {"loaderLimitedInst", "false"},
                                                         {"experimentalJavaEnabled", "false"},
                                                         {"diagnosticsEnabled", "true"},
                                                         {"diagnosticsInterval", "20"},
                                                         {"hibernateInterval", "120"},
                                                         {"hibernateRuvoInterval", "300000"},
                                                         {"noBootTimeEtlMillis", "0"},
                                                         {"statsInterval", "20"},
                                                         {"perTransactionLogs", "true"},
                                                         {"debugCompileStats", "false"},
                                                         {"logThreads", "false"},
                                                         {"deleteAbandonedClsf", "true"},
                                                         {"supportedLoggerFrameworksEnabled", "false"},
                                                         {"supportedLoggerFrameworks", "{}"},
                                                         {"cyclopsInterval", "60"},
                                                         {"timersMode", "false"},
                                                         {"fastClassCache", "true"},
                                                         {"debugLde", "false"},
                                                         {"unbannedPackages", ""},
                                                         {"unbanProxies", "false"},
                                                         {"prioritizedClasses", "{}"},
                                                         {"prioritizedPackages", "{}"},
                                                         {"deprioritizedClasses", "{}"},
                                                         {"deprioritizedPackages", "{}"},
                                                         {"ignorePrerequisiteFlags", "false"},
                                                         {"useHeapMetrics", "false"},
                                                         {"verboseDiag", "false"},
                                                         {"ldeLogLocals", "false"},
                                                         {"disable3rdPartyIICalculation", "false"},
                                                         {"maxSnapshotsPerDay", "6"},
                                                         {"useSslVerification", "true"},
                                                         {"logLimit", "2097152"},
                                                         {"logUserLogs", "false"}};
  return all;
}

// Holds the one mutable path from which the other test paths are derived. It is empty until
// SetUpTestSuite assigns it, so the helpers that build on it must not be called earlier.
fs::path& testRoot() {
  static fs::path root;
  return root;
}

// Stands in for the backend directory lookup. The path is worked out on each call, so it follows
// whatever testRoot() holds at that moment.
std::string testBackendConfigDir() {
  return (testRoot() / "backend" / "conf").string();
}

// Replacement provider table for the logger framework test. Its key is lower case because provider
// names are lower-cased before the lookup: the test passes "LOG4J" and still expects a match. The
// map is static, so the returned pointer stays valid after the call.
const std::map<std::string, std::set<std::string>>* testLoggerFrameworks() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"log4j", {"org/apache/log4j/Logger", "org/apache/log4j/Category"}}};
  return &table;
}

// The four layers the application builds: defaults, backend, an empty one
// and the local one.
struct Chain {
  // Each layer keeps the address of the one declared before it, so the declaration order must stay
  // as it is: parents are constructed first and destroyed last. The addresses belong to this very
  // object, which is why the tests build a Chain in place and do not copy it.
  AgentSettings defaults{nullptr, 0};
  AgentSettings backend{&defaults, 1};
  // Nothing is written to this layer in these tests. It shows that a layer without values of its
  // own passes questions on to its parent.
  AgentSettings empty{&backend, 2};
  // The id jumps from 2 to 4, which leaves 3 free for the test that looks up an id no layer has.
  AgentSettings local{&empty, 4};
};

// Gives each test a clean process-wide state. Chains are local to the tests, but several things
// AgentSettings depends on are static and would otherwise carry over from one test to the next.
class AgentSettingsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The root has to be assigned before anything else
  // here, since the directories, the lock path and the configuration hook are all built from it.
  static void SetUpTestSuite() {
    // The process id in the name keeps two test processes running at the same time from sharing,
    // and deleting, each other's files.
    testRoot() = fs::temp_directory_path() / ("agent-settings-" + std::to_string(::getpid()));
    fs::create_directories(testRoot() / "backend" / "conf");
    fs::create_directories(testRoot() / "locks");
    IPCFiles::setLocksPath((testRoot() / "locks").string());
    // With this hook in place the settings file that fillFromProto writes lands below the
    // temporary root, where settingsFile() expects it.
    AgentSettingsServices::backendConfigDir = testBackendConfigDir;
  }
  static void TearDownTestSuite() {
    // The error_code overload of remove_all does not throw on a file system error, so a leftover
    // file cannot turn a finished run into a failure.
    std::error_code ignored;
    fs::remove_all(testRoot(), ignored);
  }
  // Clears the leftovers of earlier tests before the body runs. Deleting the settings file matters
  // to the empty-message test, which takes the file's absence as proof that nothing was written.
  // Removing a file that does not exist is not an error.
  void SetUp() override {
    AgentSettings::resetOptimizedMode();
    AgentConfigurations::clear();
    fs::remove(settingsFile());
  }
  // Repeats the resets for whatever runs next in the same process. GoogleTest calls this after a
  // failed assertion too, so a replaced logger framework hook is put back even when a test stops
  // halfway.
  void TearDown() override {
    AgentSettings::resetOptimizedMode();
    AgentConfigurations::clear();
    AgentSettingsServices::loggerFrameworks = previousFrameworks_;
  }
  // Must name the same file that fillFromProto writes: settings.proto inside the directory that
  // the backendConfigDir hook returns.
  static fs::path settingsFile() { return testRoot() / "backend" / "conf" / "settings.proto"; }

  // Every accessor whose answer differs from its default.
  static std::map<std::string, std::string> changed(const AgentSettings& s) {
    std::map<std::string, std::string> out;
    for (const auto& a : accessors()) {
      std::string value = a.read(s);
      // at() throws for a name without a default, so a gap between the two tables shows up as a
      // failing test rather than a skipped setting.
      if (value != defaults().at(a.name)) out[a.name] = value;
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so this initializer saves the hook
  // before the test body can replace it. TearDown puts it back from here.
  decltype(AgentSettingsServices::loggerFrameworks) previousFrameworks_ =
      AgentSettingsServices::loggerFrameworks;
};

TEST_F(AgentSettingsTest, FreshChainAnswersEveryDefaultOnEveryLayer) {
  // Compares the table sizes first and stops on a mismatch. The loop then looks up each accessor
  // in the defaults, so together the two steps catch an entry missing on either side.
  ASSERT_EQ(accessors().size(), defaults().size());
  Chain chain;
  // Asks all four layers, not just the last one, because each layer must give the default both on
  // its own and when it has parents to consult.
  for (const AgentSettings* layer : {&chain.defaults, &chain.backend, &chain.empty, &chain.local})
    for (const auto& a : accessors()) EXPECT_EQ(a.read(*layer), defaults().at(a.name)) << a.name;
}

// ---- presence keys ----------------------------------------------------------

struct PresenceCase {
  // The keys of one case are synonyms, given without the common prefix, and each must have the
  // same effect. The effect lists the complete difference from the defaults. It is empty when the
  // key sets a value that already is the default.
  std::vector<std::string> keys;
  std::map<std::string, std::string> effect;
};

// These keys act by being there, so even the value "false" triggers them. "no.diri=false" turns
// keepDiriEnabled off just as "no.diri=" does.
TEST_F(AgentSettingsTest, EveryPresenceKeyChangesExactlyItsSettingsWhateverItsValue) {
  // Some keys move more than one setting. "no.context.calc" turns off keepAgentContextEnabled
  // along with keepContextCalculation, and "optimized.mode" changes six settings at once, among
  // them maxEncodersToUse, which drops from 5 to 1.
  const std::vector<PresenceCase> cases = {
      {{"log.to.console", "debug.logconsole"}, {{"logToConsole", "true"}}},
      {{"www", "no.locals"}, {{"isLocalCapabilityEnabled", "false"}}},
      {{"boomerang", "no.ex.callback"}, {{"isExceptionCallbackEnabled", "false"}}},
      {{"throw", "no.ex"}, {{"keepHandlingExceptionCallback", "false"}}},
      {{"bond.james.bond", "no.double.agent"}, {{"keepHandlingDoubleAgent", "false"}}},
      {{"i.need.a.hero", "no.diri"}, {{"keepDiriEnabled", "false"}}},
      {{"xavier", "no.zozezuz"}, {{"keepZozezuzEnabled", "false"}}},
      {{"spinosaurus", "no.ruvo"}, {{"keepRUvoEnabled", "false"}}},
      {{"clapper", "no.cl.patcher"}, {{"keepCLPatcherEnabled", "false"}}},
      {{"winker", "no.req.inv"}, {{"keepReqInvEnabled", "false"}}},
      {{"sisyphus", "no.pending.hits"}, {{"keepPendingHitEnabled", "false"}}},
      {{"popcorn", "no.dozed"}, {{"keepDozedEnabled", "false"}}},
      {{"the.greek.god", "no.rovuda"}, {{"keepRovudaEnabled", "false"}}},
      {{"abu", "no.contexts"}, {{"keepAgentContextEnabled", "false"}}},
      {{"finally", "no.fin"}, {{"keepHandlingFinallyEnabled", "false"}}},
      {{"choke", "no.swallow"}, {{"keepHandlingSwallowEnabled", "false"}}},
      {{"i.can.see.the.light", "no.void.walk"}, {{"keepVoidWalkEnabled", "false"}}},
      {{"debug.erl"}, {{"extraRetransformLogs", "true"}}},
      {{"noahs.ark", "one.hit.req"}, {{"oneHitPerRequest", "true"}}},
      {{"nomadic", "no.tlpk"}, {{"keepTlpkEnabled", "false"}}},
      {{"no.mpa.rex"}, {{"preventMethodParamAnnotationRexform", "false"}}},
      {{"no.indy.rex"}, {{"preventInvokeDynamicRexform", "true"}}},
      {{"lf"}, {}},  // log face on (its default) and forced: checked below
      {{"for.aiur", "no.zazovizo"}, {{"keepZazovizoEnabled", "false"}}},
      {{"debug.clm.verbose"}, {{"verboseClassLoading", "true"}}},
      {{"drake.ramoray", "no.etl"}, {}},  // off is the default; checked below
      {{"how.you.doin", "etl"}, {{"keepEtlEnabled", "true"}}},
      {{"gargamel", "no.xtl"}, {{"keepDiriTinyLinksEnabled", "false"}}},
      {{"breaking.context", "no.context.calc"},
       {{"keepAgentContextEnabled", "false"}, {"keepContextCalculation", "false"}}},
      {{"disable.boot.time"}, {{"disableBootTime", "true"}}},
      {{"allow.debugging"}, {{"allowDebbuging", "true"}}},
      {{"optimized.mode"},
       {{"keepDiriEnabled", "false"},
        {"keepReqInvEnabled", "false"},
        {"keepAgentContextEnabled", "false"},
        {"keepHandlingFinallyEnabled", "false"},
        {"keepContextCalculation", "false"},
        {"maxEncodersToUse", "1"}}},
      {{"extra.log.stats"}, {{"extraStatsLogs", "true"}}},
      {{"debug.ctx"}, {{"contextDebuggingEnabled", "true"}}},
      {{"no.diag"}, {{"diagnosticsEnabled", "false"}}},
      {{"keystone", "no.webapp.name"}, {{"keepAmonEnabled", "false"}}},
      {{"no.dynamic.inst"},
       {{"keepReqInvEnabled", "false"},
        {"keepAgentContextEnabled", "false"},
        {"keepLogFaceEnabled", "false"}}},
      {{"no.context.stats"}, {{"contextStatsEnabled", "false"}}},
      {{"loader.limited.inst"}, {{"loaderLimitedInst", "true"}}},
      {{"exp.java"}, {{"experimentalJavaEnabled", "true"}}},
      {{"zozezuz.inter.transaction.logs"}, {{"perTransactionLogs", "false"}}},
      {{"enable.compile.log.stats"}, {{"debugCompileStats", "true"}}},
      {{"debug.internal.threads"}, {{"logThreads", "true"}}},
      {{"enable.heap.metrics"}, {{"useHeapMetrics", "true"}}},
      {{"timers.debugging"}, {{"timersMode", "true"}}},
      {{"slow.class.cache"}, {{"fastClassCache", "false"}}},
      {{"dbg.lde"}, {{"debugLde", "true"}}},
      {{"unban.proxies"}, {{"unbanProxies", "true"}}},
      {{"ignore.prerequisite.flags"}, {{"ignorePrerequisiteFlags", "true"}}},
      {{"verbose.diag"}, {{"verboseDiag", "true"}}},
      {{"lde.log.locals"}, {{"ldeLogLocals", "true"}}},
      {{"disable.3rdparty.ii.calculation"}, {{"disable3rdPartyIICalculation", "true"}}},
  };
  for (const auto& c : cases) {
    for (const auto& shortKey : c.keys) {
      // Covers an empty value, one that reads like a denial and one that means nothing. If the
      // parser started to interpret the value, at least one of the three would give a different
      // result.
      for (const std::string value : {"", "false", "anything"}) {
        // The optimized mode flag is process-wide and outlives the chain that set it. It is
        // cleared before each new chain so that the rows after "optimized.mode" do not start with
        // it on.
        AgentSettings::resetOptimizedMode();
        Chain chain;
        chain.local.parseArgument("kavrin.quenta." + shortKey, value);
        // Compares the whole difference, so a key that also touches a setting not listed in its
        // row fails here.
        EXPECT_EQ(changed(chain.local), c.effect) << shortKey << "=" << value;
      }
    }
  }
}

// Covers what the table above cannot show. A key that sets a value equal to the default leaves no
// difference, so the backend first gets the opposite value and the local layer has to override it.
TEST_F(AgentSettingsTest, PresenceKeysThatMoveSettingsToTheirDefaultStillSetThisLayer) {
  Chain chain;
  chain.backend.parseArgument("kavrin.quenta.etl", "");
  chain.local.parseArgument("kavrin.quenta.no.etl", "");
  // The backend still answers true after the local write, so the false below comes from the local
  // layer itself and not from a change further up.
  EXPECT_TRUE(chain.backend.keepEtlEnabled());
  EXPECT_FALSE(chain.local.keepEtlEnabled());
  // The forced marker belongs to the "etl" key. "no.etl" leaves it off on the local layer, and the
  // backend's marker is not visible from there.
  EXPECT_TRUE(chain.backend.etlForced());
  EXPECT_FALSE(chain.local.etlForced());

  // A second chain keeps this half independent of the writes above. Here the backend turns log
  // face off by message and the local key turns it on again.
  Chain forced;
  // The lambda is called on the spot, so a message with a single field set can be passed as one
  // expression.
  forced.backend.fillFromProto([] {
    App::PAgentSettings p;
    p.set_log_face_enabled(false);
    return p;
  }());
  forced.local.parseArgument("kavrin.quenta.lf", "");
  EXPECT_TRUE(forced.local.keepLogFaceEnabled());
  // "lf" does more than switch the feature on: it also marks it as forced, which later protects it
  // from "no.dynamic.inst".
  EXPECT_TRUE(forced.local.logFaceForced());
}

// Matching is exact and case-sensitive for both the prefix and the rest of the key. The list also
// holds "no.lf", which looks like a counterpart of "lf" but is not a key.
TEST_F(AgentSettingsTest, KeysWithoutThePrefixOrInAnotherCaseDoNothing) {
  Chain chain;
  // One chain takes all five keys in turn. Since none of them may have an effect, there is nothing
  // to separate, and a single check at the end is enough.
  for (const std::string key : {"no.diri", "Kavrin.Quenta.no.diri", "kavrin.quenta.NO.DIRI",
                                "kavrin.quenta.unknown", "kavrin.quenta.no.lf"})
    chain.local.parseArgument(key, "0.5");
  EXPECT_TRUE(changed(chain.local).empty());
}

// ---- keys with values -----------------------------------------------------

struct ValueCase {
  std::string key;
  std::string value;
  std::map<std::string, std::string> effect;
};

// Numeric limits differ from key to key. "max.lf" ignores 0 and negative values, while "max.depth"
// accepts 0 and ignores -2. "concurrency.level" takes 1 but leaves the default of 5 for 0 and 6.
// "system.metrics.interval" accepts -1 but not -2, and "stats.interval" even takes -4. A refused
// value leaves the setting as it was, so the effect column is empty.
TEST_F(AgentSettingsTest, EveryValueKeyConvertsAndLimitsItsValue) {
  // Some conversions are easy to misread. "x.factor" is clamped to the range 0 to 1, so 2.5
  // becomes 1, the default, and shows no effect. "min.log.flush.interval" is narrowed to 32 bits,
  // so 4294967297, which is 2^32 + 1, ends up as 1. "boot.time" understands units, but
  // "no.boot.time.etl" reads "2s" as plain 2. Class and package lists are split at colons, empty
  // pieces are dropped, and dots become slashes.
  const std::vector<ValueCase> cases = {
      {"short.url.prefix", "https://s.example/", {{"shortUrlPrefix", "https://s.example/"}}},
      {"short.url.prefix", "", {}},
      {"arkham.capacity", "70", {{"maxLogFaceId", "70"}}},
      {"max.lf", "71", {{"maxLogFaceId", "71"}}},
      {"max.lf", "0", {}},
      {"max.lf", "-3", {}},
      {"max.lf", "", {}},
      {"mr.freeze", "5", {{"minTimeBetweenNativeDiri", "5"}}},
      {"min.lf.time", "6", {{"minTimeBetweenNativeDiri", "6"}}},
      {"min.lf.time", "0", {}},
      {"zozezuz.message.max.length", "12", {{"zozezuzMessageMaxLength", "12"}}},
      {"zozezuz.message.max.length", "", {}},
      {"zozezuz.min.log.level", "LOG_LEVEL_WARN", {{"zozezuzMinLogLevel", "3"}}},
      {"zozezuz.min.log.level", "log_level_debug", {{"zozezuzMinLogLevel", "1"}}},
      {"zozezuz.min.log.level", "Log_Level_Info", {{"zozezuzMinLogLevel", "2"}}},
      {"zozezuz.min.log.level", "LOG_LEVEL_ERROR", {{"zozezuzMinLogLevel", "4"}}},
      {"zozezuz.min.log.level", "LOG_LEVEL_FATAL", {{"zozezuzMinLogLevel", "5"}}},
      {"zozezuz.min.log.level", "LOG_LEVEL_TRACE", {}},
      {"zozezuz.messages.count", "9", {{"zozezuzMessagesCount", "9"}}},
      {"org.id", "o", {{"organizationId", "o"}}},
      {"account.id", "a", {{"accountId", "a"}}},
      {"project.id", "p", {{"projectId", "p"}}},
      {"token", "t", {{"token", "t"}}},
      {"application.name", "n1", {{"agentName", "n1"}}},
      {"name", "n2", {{"agentName", "n2"}}},
      {"sources.path", "/src", {{"sourcePath", "/src"}}},
      {"symbols.path", "/sym", {{"symbolsPath", "/sym"}}},
      {"server.name", "m1", {{"machineName", "m1"}}},
      {"machine.name", "m2", {{"machineName", "m2"}}},
      {"deployment.name", "d1", {{"deploymentName", "d1"}}},
      {"artifact.version", "d2", {{"deploymentName", "d2"}}},
      {"execution.id", "e", {{"executionId", "e"}}},
      {"remote.sources.dir", "h1", {{"hybridSourcePath", "h1"}}},
      {"remote.sources.path", "h2", {{"hybridSourcePath", "h2"}}},
      {"debug.disasm", "x", {{"disasm", "x"}}},
      {"debug.bplog.dirpath", "b", {{"bpLogPath", "b"}}},
      {"debug.exm.bplog.dirpath", "xb", {{"exMetrixBpLogPath", "xb"}}},
      {"optimize.methods", "m", {{"optimizeMethods", "m"}}},
      {"optimize.packages", "p", {{"optimizePackages", "p"}}},
      {"into.the.rabbit.hole", "40", {{"maxHandledStackDepth", "40"}}},
      {"max.stack.depth", "41", {{"maxHandledStackDepth", "41"}}},
      {"x.factor", "2.5", {}},
      {"x.factor", "-1", {{"exThrottlingRatio", "0"}}},
      {"throttling.factor", "0.25", {{"exThrottlingRatio", "0.25"}}},
      {"throttling.factor", "abc", {{"exThrottlingRatio", "0"}}},
      {"x.factor.frame", "500", {}},
      {"x.factor.frame", "5s", {{"exThrottlingMillis", "5000"}}},
      {"throttling.factor.frame", "2m", {{"exThrottlingMillis", "120000"}}},
      {"throttling.factor.frame", "1001", {{"exThrottlingMillis", "1001"}}},
      {"boot.time", "1h", {{"bootTimeMillis", "3600000"}}},
      {"boot.time", "", {}},
      {"disable.exception.handling.time", "10ms", {{"disableHandlingExceptionMillis", "10000"}}},
      {"concurrency.level", "3", {{"maxEncodersToUse", "3"}}},
      {"concurrency.level", "1", {{"maxEncodersToUse", "1"}}},
      {"concurrency.level", "0", {}},
      {"concurrency.level", "6", {}},
      {"fast.ex.time.frame", "7", {{"fastExThrowTimeFrameSecs", "7"}}},
      {"fast.ex.time.frame", "-7", {}},
      {"fast.ex.time.frame", "", {}},
      {"max.depth", "9", {{"maxRecursionDepth", "9"}}},
      {"max.depth", "0", {{"maxRecursionDepth", "0"}}},
      {"max.depth", "-2", {}},
      {"diag.interval", "7", {{"diagnosticsInterval", "7"}}},
      {"diag.interval", "0", {}},
      {"hiber.interval", "8", {{"hibernateInterval", "8"}}},
      {"hiber.interval", "-1", {}},
      {"hiber.ruvo.interval", "9", {{"hibernateRuvoInterval", "9"}}},
      {"hiber.ruvo.interval", "0", {}},
      {"ex.log.batch.size", "33", {{"externalLogBatchSize", "33"}}},
      {"ex.log.batch.size", "0", {}},
      {"min.batch.size", "4", {{"minMessagesPerBatch", "4"}}},
      {"min.log.flush.interval", "-5", {{"minTimeBetweenLogFlushes", "-5"}}},
      {"min.log.flush.interval", "4294967297", {{"minTimeBetweenLogFlushes", "1"}}},
      {"max.string.length", "50", {{"maxStringEncodingSize", "50"}}},
      {"max.string.length", "0", {}},
      {"max.array.length", "5", {{"maxArrayEncodingSize", "5"}}},
      {"max.array.length", "-1", {}},
      {"no.boot.time.etl", "1500", {{"noBootTimeEtlMillis", "1500"}}},
      {"no.boot.time.etl", "2s", {{"noBootTimeEtlMillis", "2"}}},
      {"no.boot.time.etl", "0", {}},
      {"stats.interval", "-4", {{"statsInterval", "-4"}}},
      {"system.metrics.interval", "-1", {{"cyclopsInterval", "-1"}}},
      {"system.metrics.interval", "-2", {}},
      {"system.metrics.interval", "30", {{"cyclopsInterval", "30"}}},
      {"env.id", "env", {{"envId", "env"}}},
      {"unban.packages", "com.x", {{"unbannedPackages", "com.x"}}},
      {"prioritized.classes", "com.a.B::com.c.D", {{"prioritizedClasses", "{com/a/B,com/c/D}"}}},
      {"prioritized.packages", "com.a", {{"prioritizedPackages", "{com/a}"}}},
      {"deprioritized.classes", ":x.Y:", {{"deprioritizedClasses", "{x/Y}"}}},
      {"deprioritized.packages", "p.q:r", {{"deprioritizedPackages", "{p/q,r}"}}},
      {"ssl.verification", "", {}},
      {"ssl.verification", "TRUE", {}},
      {"ssl.verification", "yes", {{"useSslVerification", "false"}}},
      {"ssl.verification", "false", {{"useSslVerification", "false"}}},
      {"delete.abandoned.clfs", "0", {{"deleteAbandonedClsf", "false"}}},
      {"delete.abandoned.clfs", "1", {}},
      {"max.snapshots.per.day", "2", {{"maxSnapshotsPerDay", "2"}}},
      {"max.snapshots.per.day", "0", {}},
      {"log.limit", "1000", {{"logLimit", "1000"}}},
      {"log.limit", "", {}},
      {"log.user.logs", "", {{"logUserLogs", "true"}}},
      {"log.user.logs", "no", {}},
  };
  for (const auto& c : cases) {
    // A new chain for each row keeps a value set by one row from hiding a refused value in the
    // next. "max.lf" with "0" could not be seen to fall back to 2000 if an earlier 71 were still
    // in place.
    Chain chain;
    chain.local.parseArgument("kavrin.quenta." + c.key, c.value);
    EXPECT_EQ(changed(chain.local), c.effect) << c.key << "=" << c.value;
  }
}

// A layer remembers that a setting was written, not merely that it differs from the default. A
// user can therefore restore a default locally although the backend sent something else.
TEST_F(AgentSettingsTest, ValuesThatMatchTheirDefaultStillMaskTheBackend) {
  Chain chain;
  App::PAgentSettings p;
  p.set_max_stack_depth(77);
  p.set_ex_throttle_ratio(0.5);
  chain.backend.fillFromProto(p);
  // 2000 is also the default. It must still hide the backend's 77.
  chain.local.parseArgument("kavrin.quenta.max.stack.depth", "2000");
  // 2.5 is clamped to 1.0, the default ratio, and the clamped value still counts as set and hides
  // the backend's 0.5. The clamp yields exactly 1.0, so the check below can compare doubles for
  // equality.
  chain.local.parseArgument("kavrin.quenta.x.factor", "2.5");
  EXPECT_EQ(chain.local.maxHandledStackDepth(), 2000);
  EXPECT_EQ(chain.local.exThrottlingRatio(), 1.0);
  // The layer just above local has no value of its own and still reports the backend's 77, so the
  // local write did not travel upwards.
  EXPECT_EQ(chain.empty.maxHandledStackDepth(), 77);
}

// The nearest layer that holds a value decides, and verification is on when no layer holds one.
// The steps go from no value, to a backend "false", to a local value that overrides it.
TEST_F(AgentSettingsTest, SslVerificationIsOnUnlessTheNearestLayerSaysOtherwise) {
  Chain chain;
  EXPECT_TRUE(chain.local.useSslVerification());
  chain.backend.parseArgument("kavrin.quenta.ssl.verification", "false");
  EXPECT_FALSE(chain.local.useSslVerification());
  // An empty value means "on" here. It is stored as a real value on the local layer, otherwise the
  // backend's "false" would still show through.
  chain.local.parseArgument("kavrin.quenta.ssl.verification", "");
  EXPECT_TRUE(chain.local.useSslVerification());
}

TEST_F(AgentSettingsTest, UnknownMinimumLogLevelKeepsTheValueAndWarns) {
  // Has to exist before the settings are parsed, because the warning is logged during
  // parseArgument and is read back from this object's capture.
  TestApplicationServices app("AgentSettingsLevel");
  Chain chain;
  chain.local.parseArgument("kavrin.quenta.zozezuz.min.log.level", "LOG_LEVEL_ERROR");
  // "Warn" is refused because the full name LOG_LEVEL_WARN is needed. Letter case is not the
  // reason, as other rows accept "log_level_debug". The level stays at 4, the value stored for
  // LOG_LEVEL_ERROR.
  chain.local.parseArgument("kavrin.quenta.zozezuz.min.log.level", "Warn");
  EXPECT_EQ(chain.local.zozezuzMinLogLevel(), 4);
  auto entries = app.capture().entries();
  // Exactly one entry shows that the valid level before it logged nothing. The assertion also
  // stops the test before entries[0] is read from an empty list.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_WARNING);
  EXPECT_EQ(
      agentLogText(entries[0]),
      "Illegal value: Warn for parameter: kavrin.quenta.zozezuz.min.log.level. Will use default (TRACE)");
}

TEST_F(AgentSettingsTest, LoggerFrameworksAddKnownProvidersAndWarnOnOthers) {
  TestApplicationServices app("AgentSettingsFrameworks");
  // The provider table is consulted while the argument is parsed, so the hook must be replaced
  // before that. TearDown restores the saved one.
  AgentSettingsServices::loggerFrameworks = testLoggerFrameworks;
  Chain chain;
  // The value is split at the colons, the empty piece in the middle is skipped and the names are
  // lower-cased. "nolog" is unknown and is reported, "log4j" adds its two classes, and the unknown
  // name does not stop the known one from being handled.
  chain.local.parseArgument("kavrin.quenta.support.logger.frameworks", "Nolog::LOG4J");
  EXPECT_TRUE(chain.local.supportedLoggerFrameworksEnabled());
  // Category comes before Logger although the test table lists them the other way round, since the
  // sets hold their items in sorted order.
  EXPECT_EQ(show(chain.local.supportedLoggerFrameworks()),
            "{org/apache/log4j/Category,org/apache/log4j/Logger}");
  // The two messages follow the order of the names in the value. The unknown provider appears in
  // lower case, unlike the refused log level, which is quoted as it was given.
  EXPECT_EQ(
      agentLogTexts(app.capture()),
      (std::vector<std::string>{"Illegal value: nolog for parameter: kavrin.quenta.support.logger.frameworks",
                                "Adding support for log4j"}));

  // Uses a new chain because the first one already has the feature switched on. A value without
  // names must leave it off.
  Chain untouched;
  untouched.local.parseArgument("kavrin.quenta.support.logger.frameworks", "");
  EXPECT_FALSE(untouched.local.supportedLoggerFrameworksEnabled());
}

TEST_F(AgentSettingsTest, OptimizedModeIsProcessWideAndWinsOverLaterConcurrencyLevels) {
  Chain chain;
  // Key order puts the concurrency level first, so optimized mode leaves one.
  chain.local.parseArgument("kavrin.quenta.concurrency.level", "3");
  // Lowers the stored concurrency level from 3 to 1, so the result depends on this key being
  // parsed second.
  chain.local.parseArgument("kavrin.quenta.optimized.mode", "");
  EXPECT_EQ(chain.local.maxEncodersToUse(), 1);
  // Sent to a different layer on purpose. The flag set through the local layer makes this one
  // ignore the level 4 as well. The backend asks only itself and its parent, so it answers with
  // the default of 5 and not with local's 1.
  chain.backend.parseArgument("kavrin.quenta.concurrency.level", "4");
  EXPECT_EQ(chain.backend.maxEncodersToUse(), 5);
}

// Arguments take effect as they are parsed, so "lf" has to come first for its forced marker to be
// there when "no.dynamic.inst" runs. Alone, "no.dynamic.inst" also turns log face off, as its row
// in the presence table shows.
TEST_F(AgentSettingsTest, LogFaceForcedBeforeNoDynamicInstKeepsLogFaceOn) {
  Chain chain;
  chain.local.parseArgument("kavrin.quenta.lf", "");
  chain.local.parseArgument("kavrin.quenta.no.dynamic.inst", "");
  EXPECT_TRUE(chain.local.keepLogFaceEnabled());
  // Forcing log face protects that feature alone. The other settings that "no.dynamic.inst"
  // switches off still go off.
  EXPECT_FALSE(chain.local.keepReqInvEnabled());
  EXPECT_FALSE(chain.local.keepAgentContextEnabled());
  EXPECT_FALSE(chain.local.keepEtlEnabled());
}

// The last character picks the factor and the leading whole number is multiplied by it. "10ms"
// ends in s and gives 10 * 1000 = 10000, and "1.5h" stops reading at the dot and gives 1 *
// 3600000. An unknown letter such as the d in "7d" leaves the number as it is, and text without a
// leading number gives 0.
TEST_F(AgentSettingsTest, StrToMillisLooksOnlyAtTheLastCharacter) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},         {"1h", 3600000}, {"1m", 60000},  {"1s", 1000},    {"500", 500}, {"1.5h", 3600000},
      {"10ms", 10000}, {"h", 0},        {"-2s", -2000}, {" 3m", 180000}, {"abc", 0},   {"7d", 7}};
  for (const auto& [text, millis] : cases) EXPECT_EQ(AgentSettings::strToMillis(text), millis) << text;
}

// The function adds to the set it is given and does not clear it first, so values from several
// calls build up. The three calls share one set to show that.
TEST_F(AgentSettingsTest, FillSetKeepsItemsAndSkipsEmptyOnes) {
  AgentSettings::TextSet set{"a/B"};
  AgentSettings::fillSetFromPropertyValue("", set, true);
  EXPECT_EQ(show(set), "{a/B}");
  // The pieces are "a.B", an empty one, "c.D" and another empty one. With dots turned into slashes
  // "a/B" is already in the set, so only "c/D" is new.
  AgentSettings::fillSetFromPropertyValue("a.B::c.D:", set, true);
  EXPECT_EQ(show(set), "{a/B,c/D}");
  // With the last argument false the dots are kept, so the item goes in as "e.F".
  AgentSettings::fillSetFromPropertyValue("e.F", set, false);
  EXPECT_EQ(show(set), "{a/B,c/D,e.F}");
}

// ---- combination rules ----------------------------------------------------

struct RuleCase {
  // Describes one way of combining layers. The rule text is used only in the failure message,
  // before the colon naming the rule and after it the situation.
  const char* rule;
  // Writes are applied in the order listed. Keys are given without the common prefix.
  std::vector<std::pair<int, std::pair<std::string, std::string>>> writes;  // layer id, key, value
  // Must be a name from the accessor table, because the reader is looked up by it at run time.
  std::string accessor;
  std::string expected;
};

// Maps a layer id to the member of the chain. Id 4, like any id not listed, falls to the default
// branch and yields the local layer.
AgentSettings& layer(Chain& chain, int id) {
  switch (id) {
    case 0:
      return chain.defaults;
    case 1:
      return chain.backend;
    case 2:
      return chain.empty;
    default:
      return chain.local;
  }
}

// Accessors do not all search the chain in the same way, and this table fixes which rule applies
// to which setting. Changing a setting from one rule to another changes what a user can override
// locally, even when the defaults stay the same.
TEST_F(AgentSettingsTest, EachCombinationRuleAnswersFromTheRightLayer) {
  // An empty local text hides the backend's "a" under nearest-set, but under first-non-empty it is
  // skipped and "x" is found. For flags, one false is enough under all-layers and one true under
  // any-layer, so a local "false" cannot undo the backend's "true" for logUserLogs. First-non-zero
  // treats level 0 as unset and finds the backend's 4, first-not-default skips a local 60 and
  // finds 45, and own-layer never asks the parents.
  const std::vector<RuleCase> cases = {
      {"nearest-set: backend seen through local", {{1, {"max.depth", "8"}}}, "maxRecursionDepth", "8"},
      {"nearest-set: local beats backend",
       {{1, {"max.depth", "8"}}, {4, {"max.depth", "3"}}},
       "maxRecursionDepth",
       "3"},
      {"nearest-set: text",
       {{1, {"optimize.methods", "a"}}, {4, {"optimize.methods", ""}}},
       "optimizeMethods",
       ""},
      {"all-layers: any false wins", {{1, {"no.swallow", ""}}}, "keepHandlingSwallowEnabled", "false"},
      {"all-layers: local false", {{4, {"no.diag", ""}}}, "diagnosticsEnabled", "false"},
      {"any-layer: backend true", {{1, {"timers.debugging", ""}}}, "timersMode", "true"},
      {"any-layer: local boolean key false leaves backend true",
       {{1, {"log.user.logs", "true"}}, {4, {"log.user.logs", "false"}}},
       "logUserLogs",
       "true"},
      {"first-non-zero: trace counts as unset",
       {{1, {"zozezuz.min.log.level", "log_level_error"}}, {4, {"zozezuz.min.log.level", "log_level_trace"}}},
       "zozezuzMinLogLevel",
       "4"},
      {"first-non-zero: fall-back", {{4, {"ex.log.batch.size", "0"}}}, "externalLogBatchSize", "20"},
      {"first-non-zero: backend", {{1, {"log.limit", "5"}}}, "logLimit", "5"},
      {"first-not-default: 60 counts as unset",
       {{1, {"system.metrics.interval", "45"}}, {4, {"system.metrics.interval", "60"}}},
       "cyclopsInterval",
       "45"},
      {"first-not-default: local 30",
       {{1, {"system.metrics.interval", "45"}}, {4, {"system.metrics.interval", "30"}}},
       "cyclopsInterval",
       "30"},
      {"first-not-default: snapshots", {{1, {"max.snapshots.per.day", "3"}}}, "maxSnapshotsPerDay", "3"},
      {"first-non-empty: text", {{1, {"execution.id", "x"}}, {4, {"execution.id", ""}}}, "executionId", "x"},
      {"first-non-empty: set", {{1, {"prioritized.classes", "a.B"}}}, "prioritizedClasses", "{a/B}"},
      {"own-layer: text not inherited", {{1, {"org.id", "o"}}}, "organizationId", ""},
      {"own-layer: flag not inherited", {{1, {"debug.ctx", ""}}}, "contextDebuggingEnabled", "false"},
  };
  for (const auto& c : cases) {
    Chain chain;
    for (const auto& [id, kv] : c.writes)
      layer(chain, id).parseArgument("kavrin.quenta." + kv.first, kv.second);
    // The answer is read from the local layer in each case, whichever layers were written, since
    // that is the end of the chain from which all parents can be reached.
    EXPECT_EQ(accessor(c.accessor).read(chain.local), c.expected) << c.rule;
  }
}

// A setter writes to the layer it is called on. What other layers then report depends on the
// chain: parents do not see a child's value, while children may see a parent's.
TEST_F(AgentSettingsTest, SettersChangeOnlyTheirLayer) {
  Chain chain;
  chain.local.setHandlingExceptionCallback(false);
  chain.backend.enableHeapMetrics();
  EXPECT_FALSE(chain.local.keepHandlingExceptionCallback());
  EXPECT_TRUE(chain.backend.keepHandlingExceptionCallback());
  // Heap metrics were switched on in the backend, and the local layer picks that up through the
  // chain.
  EXPECT_TRUE(chain.local.useHeapMetrics());
  // A second call replaces the local value, so a setting that was turned off this way can be
  // turned on again.
  chain.local.setHandlingExceptionCallback(true);
  EXPECT_TRUE(chain.local.keepHandlingExceptionCallback());
}

// A copy takes over the layer's own values and id but shares the parents. It therefore depends on
// the original parents staying alive. Here it is declared after the chain and destroyed before it.
TEST_F(AgentSettingsTest, CopyAnswersThroughTheSameParents) {
  Chain chain;
  chain.local.parseArgument("kavrin.quenta.prioritized.packages", "com.x");
  chain.backend.parseArgument("kavrin.quenta.max.depth", "9");
  AgentSettings copy(chain.local);
  // Changes the original after the copy was made. The copy must keep "com/x", which shows that its
  // set is separate.
  chain.local.parseArgument("kavrin.quenta.prioritized.packages", "com.y");
  EXPECT_EQ(copy.getId(), 4);
  EXPECT_EQ(show(copy.prioritizedPackages()), "{com/x}");
  // The depth was never set on the local layer, so the 9 can only come from the backend through
  // the copied parent pointer.
  EXPECT_EQ(copy.maxRecursionDepth(), 9);
}

// The search begins at the layer itself and follows the parent pointers. The local layer can find
// itself and the backend, but the backend cannot find id 4, because that layer lies below it.
TEST_F(AgentSettingsTest, FindSettingsByIdWalksUpAndReportsAMissingId) {
  TestApplicationServices app("AgentSettingsFind");
  Chain chain;
  EXPECT_EQ(chain.local.findSettingsById(1), &chain.backend);
  EXPECT_EQ(chain.local.findSettingsById(4), &chain.local);
  EXPECT_EQ(chain.backend.findSettingsById(4), nullptr);
  EXPECT_EQ(chain.local.findSettingsById(3), nullptr);
  auto entries = app.capture().entries();
  // Two lookups fail, and each logs one error while returning null. The second entry belongs to id
  // 3, and the size check must pass before it is read.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].priority, Poco::Message::PRIO_ERROR);
  EXPECT_EQ(agentLogText(entries[1]), "ERROR: Agent Settings: Cannot find parent settings with id 3");
}

// ---- the collector's settings ---------------------------------------------

TEST_F(AgentSettingsTest, BackendMessageReachesLocalUnlessLocalSetTheSetting) {
  TestApplicationServices app("AgentSettingsProto");
  Chain chain;
  // Set before the message arrives, to show that a later backend update does not displace a local
  // value.
  chain.local.parseArgument("kavrin.quenta.max.string.length", "77");
  App::PAgentSettings p;
  p.set_diri_enabled(false);
  p.set_max_string_encoding_size(10);
  p.set_max_array_encoding_size(11);
  p.set_short_url_prefix("https://short.example/");
  // The setter takes the enum type while the accessor's answer is checked as a plain number, so
  // the value is cast here.
  p.set_diri_min_log_level(static_cast<RecordingEvent::PDiriLogLevel>(1));
  p.set_amon_enabled(false);
  // Does not fit in 32 bits. The message path must carry the full value, unlike the text key for
  // the same setting, which is narrowed to 32 bits.
  p.set_min_time_between_log_flushes(123456789012LL);
  // Applies the fields to the backend layer, then stores the message in the settings file and logs
  // that it did so. The checks below cover these effects one after the other.
  chain.backend.fillFromProto(p);

  EXPECT_FALSE(chain.local.keepDiriEnabled());
  // The backend sent 10, but the local 77 set earlier wins. The array size next to it has no local
  // value and follows the backend.
  EXPECT_EQ(chain.local.maxStringEncodingSize(), 77);
  EXPECT_EQ(chain.local.maxArrayEncodingSize(), 11);
  EXPECT_EQ(chain.local.shortUrlPrefix(), "https://short.example/");
  EXPECT_EQ(chain.local.diriMinLogLevel(), 1);
  EXPECT_FALSE(chain.local.keepAmonEnabled());
  EXPECT_EQ(chain.local.minTimeBetweenLogFlushes(), 123456789012LL);
  // Absent fields take the schema defaults.
  EXPECT_EQ(chain.local.zozezuzMessagesCount(), 250);

  App::PAgentSettings written;
  // Opened in binary mode because the file holds a serialized message, and newline translation on
  // some platforms would alter its bytes.
  std::ifstream in(settingsFile(), std::ios::binary);
  // Parsing also fails when the file could not be opened, so this covers a missing file as well as
  // a damaged one. The test stops here because the comparison below would say nothing useful.
  ASSERT_TRUE(written.ParseFromIstream(&in));
  // Protobuf messages have no equality operator, so the serialized bytes are compared. They match
  // only if the same fields are set to the same values, including which fields are absent.
  EXPECT_EQ(written.SerializeAsString(), p.SerializeAsString());
  EXPECT_EQ(agentLogTexts(app.capture()),
            std::vector<std::string>{"Settings updated. Writing Proto file to " + settingsFile().string()});
}

// Describes one backend message by a function that fills it. The expected map must name each
// setting that ends up different from its default. It may also name settings that are meant to
// stay at their default.
struct ProtoCase {
  const char* name;
  std::function<void(App::PAgentSettings&)> fill;
  std::map<std::string, std::string> expected;
};

// Messages go through limits much like the text keys do. A ratio of 1.5 becomes 1 and -0.5 becomes
// 0, while unusable sizes and intervals fall back to the defaults.
TEST_F(AgentSettingsTest, BackendValuesAreClampedAndDynamicInstRuleApplies) {
  const std::vector<ProtoCase> cases = {
      {"non-positive limits",
       [](App::PAgentSettings& p) {
         // Zero is refused for the first three limits or stands for a value below it, as with -1
         // for the log face id. Recursion depth is tested with -1 because 0 is a legal depth when
         // set by key.
         p.set_max_stack_depth(0);
         p.set_max_log_face_id(-1);
         p.set_min_time_between_native_diri(0);
         p.set_max_recursion_depth(-1);
       },
       {{"maxHandledStackDepth", "2000"},
        {"maxLogFaceId", "2000"},
        {"minTimeBetweenNativeDiri", "600000"},
        {"maxRecursionDepth", "5"}}},
      {"ratio above",
       [](App::PAgentSettings& p) { p.set_ex_throttle_ratio(1.5); },
       {{"exThrottlingRatio", "1"}}},
      {"ratio below",
       [](App::PAgentSettings& p) { p.set_ex_throttle_ratio(-0.5); },
       {{"exThrottlingRatio", "0"}}},
      {"no dynamic inst, forced log face",
       [](App::PAgentSettings& p) {
         // Switching dynamic instrumentation off normally takes log face down too. The forced
         // field in the same message keeps it on, which matches the "lf" key followed by
         // "no.dynamic.inst".
         p.set_dynamic_inst_enabled(false);
         p.set_log_face_forced_enabled(true);
       },
       {{"keepReqInvEnabled", "false"},
        {"keepAgentContextEnabled", "false"},
        {"keepLogFaceEnabled", "true"}}},
      {"no dynamic inst",
       [](App::PAgentSettings& p) { p.set_dynamic_inst_enabled(false); },
       {{"keepReqInvEnabled", "false"},
        {"keepAgentContextEnabled", "false"},
        {"keepLogFaceEnabled", "false"}}},
  };
  for (const auto& c : cases) {
    Chain chain;
    App::PAgentSettings p;
    c.fill(p);
    chain.backend.fillFromProto(p);
    // Taken as a copy that can be changed: each expected setting is struck off below, and whatever
    // remains was not foreseen by the case.
    auto values = changed(chain.local);
    values.erase("shortUrlPrefix");  // the schema's placeholder prefix
    for (const auto& [name, expected] : c.expected) {
      EXPECT_EQ(accessor(name).read(chain.local), expected) << c.name << ": " << name;
      // Erasing a name that is not there does nothing. That is the normal path for settings
      // expected at their default, such as maxHandledStackDepth at 2000, which never enter the
      // difference.
      values.erase(name);
    }
    // For "no dynamic inst" three settings differ and all three are struck off, leaving nothing. A
    // fourth one would remain here and fail the case.
    EXPECT_TRUE(values.empty()) << c.name;
  }
}

// A message without any field set counts as no update at all. Even the short URL prefix stays
// empty here, whereas a message with just one field set brings in the schema's prefix.
TEST_F(AgentSettingsTest, EmptyBackendMessageChangesAndWritesNothing) {
  TestApplicationServices app("AgentSettingsEmpty");
  Chain chain;
  chain.backend.fillFromProto(App::PAgentSettings());
  EXPECT_TRUE(changed(chain.local).empty());
  // SetUp deleted the file before the test, so finding one here would mean that this call wrote
  // it.
  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_TRUE(app.capture().entries().empty());
}

// One thread keeps replacing the prefix on the backend layer while three others read it through
// the local layer. A reader must get a complete old or new value, never a mixture.
TEST_F(AgentSettingsTest, ReadersKeepTheirPrefixWhileTheSenderReplacesIt) {
  Chain chain;
  // Atomic because the main thread sets it while the readers poll it. A plain bool would be a data
  // race.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string prefix = chain.local.shortUrlPrefix();
        // Empty is valid only because a reader may run before the first write. Searching backwards
        // from position 0 can match nowhere but at the start, so this is a prefix test. A failed
        // assertion returns from the lambda and ends just this reader.
        ASSERT_TRUE(prefix.empty() || prefix.rfind("https://prefix-", 0) == 0) << prefix;
      }
    });
  // The forty extra characters make the text longer than the small buffer inside common
  // std::string implementations. Each replacement then works with heap memory, which makes a
  // reader using released storage easier to notice.
  for (int i = 0; i < 2000; ++i)
    chain.backend.parseArgument("kavrin.quenta.short.url.prefix",
                                "https://prefix-" + std::to_string(i) + std::string(40, 'x') + "/");
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  // A std::thread that is still joinable when destroyed ends the program. The readers also refer
  // to chain and stop, both of which have to outlive them.
  for (auto& t : readers) t.join();
  // The loop ends with i = 1999, so that is the value left behind once all readers are done.
  EXPECT_EQ(chain.local.shortUrlPrefix(), "https://prefix-1999" + std::string(40, 'x') + "/");
}

// ---- init -----------------------------------------------------------------

TEST_F(AgentSettingsTest, InitParsesTheConfigurationMapAndDerivesTheShortUrlPrefix) {
  // The map holds full keys with their prefix, since it goes into the configuration store and not
  // through the helpers that add one.
  struct Case {
    std::map<std::string, std::string> map;
    std::string prefix;
  };
  // The first row keeps scheme, host, port and "/vo" of the collector address, drops the rest from
  // "-collector" on and appends "/tinykey/". The second address has no such part and gives a fixed
  // local prefix. In the third row the prefix is configured directly and wins over the one that
  // could be derived.
  const std::vector<Case> cases = {
      {{{"kavrin.quenta.collector.url", "https://c.example:8443/vo-collector/api/x"}},
       "https://c.example:8443/vo/tinykey/"},
      {{{"kavrin.quenta.collector.url", "http://other.example/"}}, "http://127.0.0.1:9191/tinykey/"},
      {{{"kavrin.quenta.collector.url", "https://c.example/vo-collector"},
        {"kavrin.quenta.short.url.prefix", "https://given/"}},
       "https://given/"},
  };
  for (const auto& c : cases) {
    // The configuration store is global, so each row starts by emptying it. It must then be filled
    // before init, which is the call that reads it.
    AgentConfigurations::clear();
    AgentConfigurations::fillFromMap(c.map, true, "");
    Chain chain;
    chain.local.init();
    EXPECT_EQ(chain.local.shortUrlPrefix(), c.prefix);
  }
}

TEST_F(AgentSettingsTest, InitAppliesForcedTinyLinksOnlyWithTheCaptureEngine) {
  // "no.dynamic.inst" sorts after "etl" and turns tiny links off again; the
  // capture engine's forced tiny links turn them back on.
  AgentConfigurations::fillFromMap({{"kavrin.quenta.no.dynamic.inst", ""}, {"kavrin.quenta.etl", ""}}, true,
                                   "");
  // Saved by hand because TearDown restores only the logger framework hook. The checks in the loop
  // do not stop the test, so the restore at the end is reached even if one fails.
  auto previous = AgentSettingsServices::rozEnabled;
  for (bool roz : {false, true}) {
    // Two lambdas have two different types, and the conditional operator needs a common one. The
    // unary plus turns both into plain function pointers of the same type.
    AgentSettingsServices::rozEnabled = roz ? +[] { return true; } : +[] { return false; };
    // The configuration map stays filled for both passes, so the hook is the one thing that
    // differs between them. The chain is new because the first pass has already written to its
    // layers.
    Chain chain;
    chain.local.init();
    // Holds in both passes: the capture engine brings back tiny links but does not cancel the rest
    // of "no.dynamic.inst".
    EXPECT_FALSE(chain.local.keepReqInvEnabled());
    EXPECT_EQ(chain.local.keepEtlEnabled(), roz);
  }
  AgentSettingsServices::rozEnabled = previous;
}

TEST_F(AgentSettingsTest, InitOnTheDotNetPlatformTurnsOffJavaOnlyFeatures) {
  auto previous = AgentSettingsServices::platformType;
  // Has to be in place before init, which applies the platform's restrictions.
  AgentSettingsServices::platformType = [] { return 1; };
  Chain chain;
  chain.local.init();
  // Put back straight after init, before any check, so that other tests see the original platform
  // whatever the outcome here.
  AgentSettingsServices::platformType = previous;
  auto values = changed(chain.local);
  // init derives a prefix even without configuration, and that has nothing to do with the
  // platform, so it is taken out of the comparison.
  values.erase("shortUrlPrefix");
  // The configuration map was emptied in SetUp, so these four settings changed because of the
  // platform alone. Comparing the whole map also catches a further feature being switched off by
  // mistake.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"keepLogFaceEnabled", "false"},
                                                        {"keepDozedEnabled", "false"},
                                                        {"keepRovudaEnabled", "false"},
                                                        {"keepAmonEnabled", "false"}}));
}

}  // namespace
