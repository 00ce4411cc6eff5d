// The capture engine's declarations, their gate and the list parsers.
#include "config/roz/Roz.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/AgentSettings.h"
#include "config/DeclaredSettingRows.h"
#include "config/GlobalSettings.h"

namespace {

// The columns are name, id, type, default, set action, fallback, keys and description. The default
// is read when no key is loaded, the set action when a key comes without a value, and the fallback
// when the engine is off; "-" marks a column with no value. For roz-log-frame-stats these are -1,
// 20 and -1. A leading "!" marks a key and is not part of the text a user loads. Rows hold the
// address of the id, so a row can be recognised by pointer. The vector is built once, on the first
// call.
const std::vector<DeclaredRow>& table() {
  // clang-format off
  static const std::vector<DeclaredRow> rows = {
      {"roz-enabled", &Roz::ENABLED, "bool", "true", "true", "-",
       {"!kavrin.quenta.unlock.the.matrix", "kavrin.quenta.roz"}, "Enable Roz"},
      {"roz-log-allocation-stats", &Roz::LOG_ALLOCATION_STATS, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.log.allocation.stats"}, "Turn on logging for frame allocations"},
      {"roz-log-frame-stats", &Roz::LOG_FRAME_STATS, "int", "-1", "20", "-1", {"kavrin.quenta.roz.log.frame.stats"},
       "Turn on logging for frame stats"},
      {"roz-log-filtered-exceptions", &Roz::LOG_FILTERED_EXCEPTION_INTERVAL, "int", "-1", "5", "-1",
       {"kavrin.quenta.roz.log.filtered.ex"}, "Turn on logging for filtered exceptions"},
      {"roz-small-methods-max-size", &Roz::SMALL_METHODS_MAX_SIZE, "int", "0", "20", "0",
       {"kavrin.quenta.roz.log.small.methods"}, "Turn on logging for small methods"},
      {"roz-methods-to-log", &Roz::METHODS_TO_LOG, "string", "", "-", "", {"kavrin.quenta.roz.log.methods"},
       "Turn on logging for specific methods"},
      {"roz-stack-deduplication", &Roz::DEDUP_STACK, "int", "-1", "0", "", {"kavrin.quenta.roz.request.dedup.stack"},
       "Turn on stack deduplication"},
      {"roz-packages-to-ban", &Roz::PACKAGES_TO_BAN, "string", "", "-", "", {"kavrin.quenta.roz.banned.packages"},
       "Ban the following packages"},
      {"roz-classes-to-ban", &Roz::CLASSES_TO_BAN, "string", "", "-", "", {"kavrin.quenta.roz.banned.classes"},
       "Ban the following classes"},
      {"roz-classes-to-log", &Roz::CLASSES_TO_LOG, "string", "", "-", "",
       {"kavrin.quenta.roz.log.classes", "!kavrin.quenta.unlock.the.logs"}, "Turn on logging for specific classes"},
      {"roz-classes-to-write", &Roz::CLASSES_TO_WRITE, "string", "", "-", "",
       {"kavrin.quenta.roz.write.classes", "!kavrin.quenta.glance.into.the.matrix"}, "Write specific classes to file"},
      {"roz-third-party-packages", &Roz::THIRD_PARTY_PACKAGES, "string", "", "-", "",
       {"kavrin.quenta.roz.force.3rdparty.packages"}, "Treat these packages as third-party"},
      {"roz-third-party-classes", &Roz::THIRD_PARTY_CLASSES, "string", "", "-", "",
       {"kavrin.quenta.roz.force.3rdparty.classes"}, "Treat these classes as third-party"},
      {"roz-hitless-locations", &Roz::HITLESS_LOCATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.hitless.locations"}, "Discard hits from these specific classes[methods]"},
      {"roz-perf-mode", &Roz::DISABLE_PERF_MODE, "bool", "false", "true", "false", {"kavrin.quenta.roz.no.perf.mode"},
       "Do not discard hits if stats table is full (might effect performance)"},
      {"roz-thread-memory-mode", &Roz::THREAD_MEM_MODE, "int", "2", "-", "2", {"kavrin.quenta.roz.thread.mem.mode"},
       "Set Roz's thread memory mode"},
      {"roz-disable-instruction-index", &Roz::DISABLE_INSTRUCTION_INDEX_INST, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.discard.instruction.index"}, "Disable Roz instruction index instrumentation"},
      {"roz-no-instrumentation", &Roz::DISABLE_INST, "bool", "false", "true", "false", {"kavrin.quenta.roz.no.inst"},
       "Disable Roz instrumentation"},
      {"roz-no-exception-callback", &Roz::DISABLE_EXCEPTION_CALLBACK, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.ex.callback"}, "Disable exception callback"},
      {"roz-no-exception-callback-instrumentation", &Roz::DISABLE_EXCEPTION_CALLBACL_INST, "bool", "false", "true",
       "false", {"kavrin.quenta.roz.no.ex.callback.inst"}, "Disable exception callback instrumentation"},
      {"roz-no-locals", &Roz::DISABLE_LOCALS, "bool", "false", "true", "false", {"kavrin.quenta.roz.no.locals"},
       "Disable the recording of locals"},
      {"roz-no-runtime-instrumentation", &Roz::DISABLE_RUNTIME_INST, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.runtime.inst"}, "Disable Roz runtime instrumentation"},
      {"roz-periodic-log", &Roz::PERIODIC_LOG, "bool", "false", "true", "false", {"kavrin.quenta.roz.periodic.log"},
       "Turn on Roz periodic logging"},
      {"roz-cache-third-party-classes", &Roz::CACHE_THIRD_PARTY_CLASSES, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.cache.3rdparty"}, "Turn on caching for third party classes"},
      {"roz-disable-pending-exceptions", &Roz::DISABLE_PENDING_EXCEPTIONS, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.pending"}, "Disable pending exceptions and catch frame detections"},
      {"roz-disable-classloader-exceptions", &Roz::DISABLE_CLASSLOADER_EXCEPTIONS, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.classloader.ex"}, "Disable exceptions from classloaders"},
      {"roz-disable-context-timers", &Roz::DISABLE_CONTEXT_TIMERS, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.context.timers"}, "Turn off Roz context timers"},
      {"roz-print-instrumentation-exception", &Roz::PRINT_INST_EXCEPTION, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.print.inst.ex"}, "Prints the exception if thrown during instrumentation"},
      {"roz-print-stats-manager", &Roz::PRINT_STATS_MANAGER, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.print.stats.manager"}, "Prints periodic information from the stats manager"},
      {"roz-verbose", &Roz::VERBOSE, "bool", "false", "true", "false", {"kavrin.quenta.roz.verbose"},
       "Log Roz verbosely"},
      {"roz-log-frame-ids", &Roz::LOG_FRAME_IDS, "bool", "false", "true", "false", {"kavrin.quenta.roz.log.frame.ids"},
       "Turn on logging of frame ids (debugging)"},
      {"roz-log-frame-locals", &Roz::LOG_FRAME_LOCALS, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.log.frame.locals"}, "Turn on logging of frame ids (debugging)"},
      {"roz-fix-frame-threshold", &Roz::FIX_FRAME_THRESHOLD, "int", "128", "128", "128",
       {"kavrin.quenta.roz.fix.frame.threshold"}, "Test & fix frames every X frames"},
      {"roz-num-object-locals", &Roz::FRAME_NUM_OBJECT_LOCALS, "int", "6", "6", "-1",
       {"kavrin.quenta.roz.frame.max.objects"}, "Number of initial Object fields allocated per frame"},
      {"roz-num-int-locals", &Roz::FRAME_NUM_INT_LOCALS, "int", "6", "6", "-1", {"kavrin.quenta.roz.frame.max.ints"},
       "Number of initial int fields allocated per frame"},
      {"roz-num-long-locals", &Roz::FRAME_NUM_LONG_LOCALS, "int", "0", "0", "-1",
       {"kavrin.quenta.roz.frame.max.longs"}, "Number of initial long fields allocated per frame"},
      {"roz-num-float-locals", &Roz::FRAME_NUM_FLOAT_LOCALS, "int", "0", "0", "-1",
       {"kavrin.quenta.roz.frame.max.floats"}, "Number of initial float fields allocated per frame"},
      {"roz-num-double-locals", &Roz::FRAME_NUM_DOUBLE_LOCALS, "int", "0", "0", "-1",
       {"kavrin.quenta.roz.frame.max.doubles"}, "Number of initial double fields allocated per frame"},
      {"roz-leaf-num-object-locals", &Roz::LEAF_FRAME_NUM_OBJECT_LOCALS, "int", "4", "4", "-1",
       {"kavrin.quenta.roz.leaf.frame.max.objects"}, "Number of initial Object fields allocated per leaf frame"},
      {"roz-leaf-num-int-locals", &Roz::LEAF_FRAME_NUM_INT_LOCALS, "int", "8", "8", "-1",
       {"kavrin.quenta.roz.leaf.frame.max.ints"}, "Number of initial int fields allocated per leaf frame"},
      {"roz-leaf-num-long-locals", &Roz::LEAF_FRAME_NUM_LONG_LOCALS, "int", "4", "4", "-1",
       {"kavrin.quenta.roz.leaf.frame.max.longs"}, "Number of initial long fields allocated per leaf frame"},
      {"roz-leaf-num-float-locals", &Roz::LEAF_FRAME_NUM_FLOAT_LOCALS, "int", "4", "4", "-1",
       {"kavrin.quenta.roz.leaf.frame.max.floats"}, "Number of initial float fields allocated per leaf frame"},
      {"roz-leaf-num-double-locals", &Roz::LEAF_FRAME_NUM_DOUBLE_LOCALS, "int", "4", "4", "-1",
       {"kavrin.quenta.roz.leaf.frame.max.doubles"}, "Number of initial double fields allocated per leaf frame"},
      {"roz-no-inst-fail-safe", &Roz::DISABLE_INSTRUMENTATION_FAIL_SAFE, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.no.inst.fail.safe"}, "Failed Roz Instrumentation Won't Second Attempt as 3rd Party"},
      {"roz-verbose-diag", &Roz::VERBOSE_DIAGNOSTIC, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.verbose.diag"}, "Print verbose diagnostics about Roz"},
      {"roz-disable-ffl", &Roz::DISABLE_FFL, "bool", "false", "true", "false", {"kavrin.quenta.roz.disable.ffl"},
       "Disable FFL handling"},
      {"roz-empty-frame", &Roz::EMPTY_FRAMES, "bool", "false", "true", "false", {"kavrin.quenta.roz.empty.frames"},
       "Disable locals collection - all frames have no locals"},
      {"roz-no-leaf-frames", &Roz::LEAF_FRAMES, "bool", "false", "true", "false", {"kavrin.quenta.roz.no.leaf.frames"},
       "Disable leaf frames - keep the method as it is"},
      {"roz-filter-small-methods-max-size", &Roz::THIRD_PARTY_SMALL_METHODS_MAX_SIZE, "int", "0", "20", "0",
       {"kavrin.quenta.roz.filter.small.methods"}, "Treat small methods as 3rd party frames (filtered)"},
      {"roz-filter-small-storeless-methods-max-size", &Roz::THIRD_PARTY_NO_STORES_METHODS_MAX_SIZE, "int", "45", "-",
       "0", {"kavrin.quenta.roz.filter.small.storeless.methods"},
       "Treat methods without stores as 3rd party frames (filtered)"},
      {"roz-throwable-max-native-count", &Roz::THROWABLE_MAX_NATIVE_COUNT, "int", "10", "10", "0",
       {"kavrin.quenta.roz.max.throwable.native.calls"}, "Maximum native calls for specific Throwable object"},
      {"disable-method-stores-opts", &Roz::DISABLE_METHOD_STORES_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.method.stores.opts"},
       "Dont optimize specific methods without stores as 3rd party frames"},
      {"disable-class-stores-opts", &Roz::DISABLE_CLASS_STORES_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.class.stores.opts"},
       "Dont optimize specific classes without stores as 3rd party frames"},
      {"disable-package-stores-opts", &Roz::DISABLE_PACKAGE_STORES_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.package.stores.opts"},
       "Dont optimize specific packages without stores as 3rd party frames"},
      {"roz-filter-small-throwless-methods-max-size", &Roz::THIRD_PARTY_THROWLESS_METHODS_MAX_SIZE, "int", "45", "-",
       "0", {"kavrin.quenta.roz.no.throw.max.size"}, "Treat methods that don't throw as 3rd party frames (filtered)"},
      {"disable-throwless-methods-opts", &Roz::METHODS_TO_DISABLE_THROWLESS_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.method.no.throw.opts"},
       "Dont optimize specific methods that don't throw as 3rd party frames"},
      {"disable-throwless-class-opts", &Roz::CLASSES_TO_DISABLE_THROWLESS_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.class.no.throw.opts"},
       "Dont optimize specific classes with methods that don't throw as 3rd party frames"},
      {"disable-throwless-package-opts", &Roz::PACKAGES_TO_DISABLE_THROWLESS_OPTIMIZATIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.disable.package.no.throw.opts"},
       "Dont optimize specific packages with methods that don't throw as 3rd party frames"},
      {"roz-use-java-allocator", &Roz::USE_JAVA_ALLOCATOR, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.use.java.allocator"}, "Use java allocator instead of proprietary (GlobalPool) allocaton"},
      {"roz-blacklist-stack-timeout", &Roz::BLACKLIST_STACK_TIMEOUT, "int", "30", "-", "0",
       {"kavrin.quenta.roz.blacklist.stack.timeout"},
       "Set the timeout of a blacklisted stack hash. After that time the stack won't be blacklisted anymore "
       "(measured in minutes)."},
      {"roz-lite-initial-stack-size", &Roz::INITIAL_STACK_SIZE, "int", "1024", "1024", "0",
       {"kavrin.quenta.roz.lite.initial.stack.size"}, "Roz lite mode initial stack size"},
      {"roz-disable-stack-reallocation", &Roz::DISABLE_STACK_REALLOCATION, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.lite.fixed.stack"}, "Disable stack reallocation in lite mode"},
      {"roz-snapshot-duration-threshold", &Roz::SNAPSHOT_DURATION_THRESHOLD, "long long", "0", "-", "0",
       {"kavrin.quenta.roz.snapshot.duration.threshold"}, "Roz snapshot duration threshold"},
      {"roz-snapshot-duration-timeout", &Roz::SNAPSHOT_DURATION_TIMEOUT, "int", "0", "-", "0",
       {"kavrin.quenta.roz.snapshot.duration.timeout"}, "Roz snapshot duration timeout"},
      {"roz-additional-throttling", &Roz::ADDITIONAL_THROTTLING, "bool", "false", "true", "false",
       {"kavrin.quenta.roz.additional.throttling"}, "Roz use additional throttling"},
      {"roz-ignored-exceptions", &Roz::IGNORED_EXCEPTIONS, "string", "", "-", "",
       {"kavrin.quenta.roz.ignored.exceptions"}, "Ignore specific base classes and their extented classes"},
  };
  // clang-format on
  return rows;
}

// The tests here use the process-wide registry directly and create no Roz object, so the
// declarations come only from the registerSettings call in SetUp.
class RozSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing first means that a value loaded by the previous test cannot hide a default, and
    // that declarations are not added on top of old ones.
    GlobalSettings::instance().reset();
    Roz::registerSettings();
  }
  // Suites that run later in the same binary start from an empty registry.
  void TearDown() override { GlobalSettings::instance().reset(); }

  // Does not reset, so what was loaded before in the same test stays in place unless the new map
  // gives the same key again.
  static void load(const GlobalSettings::KeyMap& map) {
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
  }
};

TEST_F(RozSettingsTest, DeclarationsEqualTheTable) {
  // The total is asserted first, as a missing row would make the later comparisons misleading. It
  // has to agree with the counts by type below: 27 + 23 + 15 + 1 = 66. Adding a setting therefore
  // changes the table, this number and one of those counts.
  ASSERT_EQ(table().size(), 66u);
  expectDeclared(table(), "roz", 7, 2);
  // Catches a setting whose type was changed in the table while the total stayed at 66.
  EXPECT_EQ(countByType(table()),
            (std::map<std::string, int>{{"bool", 27}, {"int", 23}, {"string", 15}, {"long long", 1}}));
}

TEST_F(RozSettingsTest, EngineOnReadsDefaults) {
  // Nothing is loaded here, so each read has to give the default column. The gate itself defaults
  // to true, which is why the other rows show their defaults and not their fallbacks:
  // roz-blacklist-stack-timeout reads 30 here but 0 with the engine off.
  for (const DeclaredRow& row : table()) {
    // Adds the setting's name to a failure message; without it, a mismatch inside the loop would
    // not tell which row is wrong.
    SCOPED_TRACE(row.name);
    // Settings of different types are compared as text. The table's text goes through normalized
    // first, because it is not always what a read gives: roz-stack-deduplication is an int with an
    // empty fallback.
    EXPECT_EQ(readAsText(row), normalized(row, row.defaultValue));
  }
}

// Shows that the gate wins over loaded values. Each other setting is given a value of its own and
// must still read its fallback once the engine is off.
TEST_F(RozSettingsTest, EngineOffEveryOtherSettingFallsBack) {
  // The gate setting has two keys, and either one set to false must switch the engine off. The
  // second is marked with "!" in the table but loaded here without the mark.
  for (const char* gate : {"kavrin.quenta.roz", "kavrin.quenta.unlock.the.matrix"}) {
    SCOPED_TRACE(gate);
    // Without a fresh registry, the second pass would still hold the first key's "false" and pass
    // even if the second key did nothing.
    GlobalSettings::instance().reset();
    Roz::registerSettings();
    // Every key given a value that differs from its fallback, then the gate.
    GlobalSettings::KeyMap map;
    for (const DeclaredRow& row : table()) {
      // The gate has no fallback to compare with. Its keys must also stay out of the map, or the
      // key not under test would be loaded as "true" beside the "false" of the other.
      if (row.id == &Roz::ENABLED) continue;
      const std::string type = row.type;
      // Numbers, both int and long long, get 3, which no numeric row has as its fallback. It is
      // also a valid thread memory mode; a value such as 7 would read as 2 through the range rule,
      // the same as the fallback, and prove nothing.
      const std::string value = type == "bool" ? "true" : type == "string" ? "com.x.Y" : "3";
      // A setting with two keys gets the value under both, so the outcome does not depend on which
      // key is looked up first. visibleKey turns the table's spelling into the one to load.
      for (const std::string& key : row.keys) map[visibleKey(key)] = value;
    }
    // The only entry for the gate, since its row was skipped above. The values and the gate then
    // reach the registry in a single load.
    map[gate] = "false";
    load(map);
    // Confirms that the gate is really off, so that a wrong fallback below is not confused with a
    // key that failed to act.
    EXPECT_FALSE(GlobalSettings::find<bool>(Roz::ENABLED));
    for (const DeclaredRow& row : table()) {
      if (row.id == &Roz::ENABLED) continue;
      SCOPED_TRACE(row.name);
      // A row such as roz-num-object-locals tells three cases apart: 3 would mean the loaded value
      // leaked through, 6 that the default was used, and -1 is the expected fallback.
      EXPECT_EQ(readAsText(row), normalized(row, row.fallback));
    }
  }
}

// Two of the keys have a set action in the table and two have "-", so both outcomes of an empty
// value are covered.
TEST_F(RozSettingsTest, KeysGivenWithoutValueTakeTheSetAction) {
  load({{"kavrin.quenta.roz.no.inst", ""},
        {"kavrin.quenta.roz.log.frame.stats", ""},
        {"kavrin.quenta.roz.thread.mem.mode", ""},
        {"kavrin.quenta.roz.blacklist.stack.timeout", ""}});
  // The default is false, so true can only come from the set action.
  EXPECT_TRUE(GlobalSettings::find<bool>(Roz::DISABLE_INST));
  // The set action gives 20 here, unlike the default of -1.
  EXPECT_EQ(GlobalSettings::find<int>(Roz::LOG_FRAME_STATS), 20);
  // No set action: the empty value is 0, a valid mode.
  EXPECT_EQ(GlobalSettings::find<int>(Roz::THREAD_MEM_MODE), 0);
  // This one has no set action either: the empty value reads as 0 and does not bring back the
  // default of 30.
  EXPECT_EQ(GlobalSettings::find<int>(Roz::BLACKLIST_STACK_TIMEOUT), 0);
}

TEST_F(RozSettingsTest, ThreadMemoryModeOutsideZeroToThreeReadsTwo) {
  // The values sit on both edges of the range: 0 and 3 are the outermost ones kept, while -1 and 4
  // are the nearest ones replaced. 7 lies further out.
  const std::vector<std::pair<std::string, int>> cases = {{"0", 0}, {"3", 3}, {"4", 2}, {"7", 2}, {"-1", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Loaded again without a reset, so the loop relies on a later load at the same level replacing
    // the earlier value of this key.
    load({{"kavrin.quenta.roz.thread.mem.mode", c.first}});
    // An invalid mode is not clamped to the nearest valid one: 4 reads as 2 and not 3, and -1
    // reads as 2 and not 0.
    EXPECT_EQ(GlobalSettings::find<int>(Roz::THREAD_MEM_MODE), c.second);
  }
}

TEST_F(RozSettingsTest, TypedSettingsSeeTheGate) {
  // With nothing loaded, the gate's default of true must come through the typed accessor as well.
  EXPECT_TRUE(AgentSettingsServices::rozEnabled());
  // Only the plain key is used here; the other gate key is covered by
  // EngineOffEveryOtherSettingFallsBack.
  load({{"kavrin.quenta.roz", "false"}});
  EXPECT_FALSE(AgentSettingsServices::rozEnabled());
  // Before the capture engine declares its settings the gate reads false.
  GlobalSettings::instance().reset();
  // The reset also removed the loaded "false", so this result comes from the missing declaration.
  // Code that asks before registerSettings has run therefore sees the engine as off, although the
  // declared default is true.
  EXPECT_FALSE(AgentSettingsServices::rozEnabled());
}

// The list tests below use plain TEST, as the parsers work on their arguments alone and need no
// registered settings.
TEST(RozListsTest, NameListIsTrimmedSplitAndInternal) {
  // Starts with an entry so that the test can show the parser adds to the set and does not replace
  // it.
  std::set<std::string> names = {"already/There"};
  // Splitting at the commas gives four parts. The outer blanks are trimmed, the part holding only
  // blanks is dropped, and dots become slashes. "already.There" turns into "already/There", which
  // the set already holds, so three names remain.
  Roz::parseExperimentalList("  com.a.B ,  , com.c ,already.There", names);
  EXPECT_EQ(names, (std::set<std::string>{"already/There", "com/a/B", "com/c"}));
  // An empty text adds no empty name and leaves the earlier entries alone, so the size stays at 3.
  Roz::parseExperimentalList("", names);
  EXPECT_EQ(names.size(), 3u);
}

// The format is a class name followed by its methods in square brackets, with groups following
// each other directly or after a comma.
TEST(RozListsTest, MethodsListGroupsMethodsByClass) {
  using Methods = std::map<std::string, std::set<std::string>>;
  struct Case {
    const char* text;
    Methods expected;
  };
  // In order: two groups with nothing between them; one class named twice, whose methods are
  // merged; blanks around each part; a class without brackets, which is kept with an empty method
  // set; brackets without a class name, which add nothing while the group after them is still
  // read; and an empty text.
  const std::vector<Case> cases = {
      {"com.a.B[foo,bar]com.c.D[baz]", {{"com/a/B", {"bar", "foo"}}, {"com/c/D", {"baz"}}}},
      {"com.a.B[foo],com.a.B[bar]", {{"com/a/B", {"bar", "foo"}}}},
      {" com.a.B [ foo , bar ] ", {{"com/a/B", {"bar", "foo"}}}},
      {"com.a.B", {{"com/a/B", {}}}},
      {"[,]com.c.D[baz]", {{"com/c/D", {"baz"}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The input text itself labels a failure, since the cases have no names.
    SCOPED_TRACE(c.text);
    // A new map for each case keeps the methods of one text out of the next comparison.
    Methods methods;
    Roz::parseMethodsList(c.text, methods);
    EXPECT_EQ(methods, c.expected);
  }
}

// Despite the name, zero is kept as well: the second argument is returned only for a negative
// value.
TEST(RozListsTest, PositiveOrDefault) {
  EXPECT_EQ(Roz::positiveOrDefault(5, 0), 5);
  // The default of 9 makes this case count. If zero were treated as unset the result would be 9,
  // and a user could not ask for zero fields per frame.
  EXPECT_EQ(Roz::positiveOrDefault(0, 9), 0);
  // The negative input gives way to the default, here 0. ValuesReachTheJvmLayer in the init tests
  // sees the same outcome when -5 is loaded for the object count of a frame.
  EXPECT_EQ(Roz::positiveOrDefault(-5, 0), 0);
}

}  // namespace
