// The .NET flavour's declarations and their platform gate.
#include "config/DotNet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "config/SettingValueText.h"

namespace {

// The expected declaration of one setting. Each has a single key that is shown in the help, so one
// text is enough for it.
struct Row {
  const char* name;
  // A pointer, because the table is built once while registerSettings() runs again before each
  // test; the id is read through it when a check needs it.
  int32_t* id;
  const char* type;
  const char* defaultValue;
  const char* setAction;  // "-": none
  // An empty text is not the same as "-": it means there is a predicate and the value falls back
  // to the empty text, as for the three application pool lists.
  const char* fallback;   // "-": no predicate
  const char* key;
  const char* description;
};

// The order of the rows matters: within one value type the ids must rise from row to row, so a new
// setting goes where its declaration stands among those of its type.
const std::vector<Row>& table() {
  // The set action is what a key given without a value stands for. "dn-instrumentation-enabled" is
  // true by default and its bare key turns it off; "safe-gcfo" has true for both, so its bare key
  // changes nothing.
  static const std::vector<Row> rows = {
      {"dn-jit-compilation-callback-enabled", &DotNet::JIT_COMPILATION_CALLBACK_ENABLED, "bool", "true", "false", "-",
       "kavrin.quenta.dn.no.compilation.callback", "DotNet JIT compilation callback"},
      {"dn-instrumentation-enabled", &DotNet::INSTRUMENTATION_ENABLED, "bool", "true", "false", "-",
       "kavrin.quenta.dn.no.inst", "DotNet instrumentation enabled"},
      {"dn-empty-instrumentation", &DotNet::EMPTY_INSTRUMENTATION, "bool", "false", "true", "-",
       "kavrin.quenta.dn.empty.inst", "DotNet empty instrumentation"},
      {"dn-debug-instrumentation", &DotNet::INSTRUMENTATION_DEBUG, "bool", "false", "true", "-",
       "kavrin.quenta.dn.dbg.inst", "DotNet debug instrumentation"},
      {"dn-valuetypes-enabled", &DotNet::VALUETYPES_ENABLED, "bool", "true", "false", "-", "kavrin.quenta.dn.no.vt",
       "DotNet valuetypes enabled"},
      {"dn-generics-enabled", &DotNet::GENERICS_ENABLED, "bool", "true", "false", "-", "kavrin.quenta.dn.no.gen",
       "DotNet generics enabled"},
      {"enabled-app-pools", &DotNet::ENABLED_APP_POOLS, "string", "", "", "", "kavrin.quenta.dn.permit.app.pools",
       "List of enabled IIS application pools, comma-separated without any spaces"},
      {"banned-app-pools", &DotNet::BANNED_APP_POOLS, "string", "", "", "", "kavrin.quenta.dn.banned.app.pools",
       "List of banned IIS application pools, comma-separated without any spaces"},
      {"gc-app-pools", &DotNet::GC_APP_POOLS, "string", "", "", "", "kavrin.quenta.dn.gc.app.pools",
       "List of enabled IIS application pools, comma-separated without any spaces, that get GCed forcefully"},
      {"dn-xmen-tinyurl-max-length", &DotNet::MAX_TINYURL_LENGTH, "unsigned int", "200", "-", "-",
       "kavrin.quenta.dn.max.tinyurl.length", "Maximum length for tinyurl in .NET"},
      {"dn-startup-dnsup", &DotNet::STARTUP_DNSUP, "bool", "false", "true", "-", "kavrin.quenta.dn.startup.dnsup",
       "DotNet enable DNSup on startup"},
      {"dn-verbose", &DotNet::VERBOSE, "bool", "false", "true", "-", "kavrin.quenta.dn.verbose", "DotNet verbose"},
      {"dn-stats-max-supported-methods", &DotNet::MAX_INST_METHODS, "int", "1000000", "-", "-",
       "kavrin.quenta.dn.max.inst.methods", "Maximum amount of methods supported in stats collection"},
      {"dn-dynamic-instrumentations", &DotNet::DYNAMIC_INSTRUMENTATIONS, "bool", "true", "false", "-",
       "kavrin.quenta.dn.no.dyn.inst", "enable dynamic instrumentations"},
      {"safe-gcfo", &DotNet::SAFE_GCFO, "bool", "true", "true", "-", "kavrin.quenta.dn.safe.gcfo",
       "DotNet safe getClassFromObject"},
      {"vectored-dumps", &DotNet::VECTORED_DUMPS, "bool", "false", "true", "-", "kavrin.quenta.dn.vd",
       "DotNet enable Vectored dumps"},
      {"prevent-optimization-visitor-enabled", &DotNet::PREVENT_OPTIMIZATION_VISITOR_ENABLED, "bool", "true", "true",
       "-", "kavrin.quenta.dn.inst.prevent.opts", "DotNet enable optimization visitor"},
      {"by-ref-params", &DotNet::BYREF_PARAMS, "bool", "true", "true", "-", "kavrin.quenta.dn.byref.params",
       "DotNet enable Out and Ref variables recording"},
      {"pdb-cache-periodic-cleaning-interval", &DotNet::PDB_CACHE_CLEAR_INTERVAL, "unsigned int", "3", "3", "-",
       "kavrin.quenta.dn.pdb.cache.clear.interval", "DotNet cleaning pdb files cache interval (minutes)"},
      {"extract-deployment-name", &DotNet::EXTRACT_DEPLOYMENT_NAME, "bool", "true", "true", "-",
       "kavrin.quenta.dn.extract.deployment.name", "DotNet enable extract deployment name from dll location"},
  };
  return rows;
}

// Finds the name stored under the row's id. Storage is separate for each value type, so the type
// text has to pick the right one; any text not listed here is looked up among the strings.
std::string slotName(const Row& row) {
  const std::string type = row.type;
  if (type == "bool") return SettingsStorageProxy<bool>::settingName(*row.id);
  if (type == "int") return SettingsStorageProxy<int>::settingName(*row.id);
  if (type == "unsigned int") return SettingsStorageProxy<unsigned int>::settingName(*row.id);
  return SettingsStorageProxy<std::string>::settingName(*row.id);
}

// Gives each test a registry that is reset and then filled with the .NET declarations, and undoes
// a platform set by the test. Both are state shared by the whole process, so without the clean-up
// they would leak into other tests.
class DotNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalSettings::instance().reset();
    DotNet::registerSettings();
    // Saved before the test body runs, since a test may replace the function to pose as another
    // platform.
    previousPlatform_ = AgentSettingsServices::platformType;
  }
  void TearDown() override {
    AgentSettingsServices::platformType = previousPlatform_;
    GlobalSettings::instance().reset();
  }
  // Loads in all tests go in at the same level, so a later load can replace the value of an
  // earlier one.
  static void load(const GlobalSettings::KeyMap& map) {
    GlobalSettings::instance().loadSettings(map, GlobalSettings::PROPERTIES_LEVEL);
  }

  int (*previousPlatform_)();
};

TEST_F(DotNetTest, DeclarationsEqualTheTable) {
  ASSERT_EQ(table().size(), 20u);
  std::map<std::string, int32_t> lastIdOfType;
  std::map<std::string, int> perType;
  for (const Row& row : table()) {
    SCOPED_TRACE(row.name);
    // Stays null when no registered setting has the row's name; the ASSERT below then stops the
    // test before the pointer is used.
    const Setting* setting = nullptr;
    for (const Setting* s : GlobalSettings::instance().registered())
      if (s->name == row.name) setting = s;
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->category, "feature");
    EXPECT_EQ(setting->subCategory, "dotnet");
    EXPECT_EQ(setting->description, row.description);
    EXPECT_EQ(setting->defaultValue, row.defaultValue);
    // The "-" of the table is only a mark for the reader; the registry holds an empty text when
    // there is no set action.
    EXPECT_EQ(setting->setAction, std::string(row.setAction) == "-" ? "" : row.setAction);
    const bool gated = std::string(row.fallback) != "-";
    EXPECT_EQ(static_cast<bool>(setting->validation), gated);
    // Compared only where there is a predicate, since "-" in the table is no fallback value.
    if (gated) EXPECT_EQ(setting->validationFallback, row.fallback);
    ASSERT_EQ(setting->properties.size(), 1u);
    EXPECT_EQ(setting->properties[0].key, row.key);
    EXPECT_TRUE(setting->properties[0].shownInHelp);
    EXPECT_EQ(setting->properties[0].tag, 5);
    // Checked before slotName() uses the id to look up a name.
    ASSERT_GE(*row.id, 0);
    EXPECT_EQ(slotName(row), row.name);
    // Rows of different types are interleaved, so the last id is kept for each type. The first row
    // of a type has nothing to compare with; "gc-app-pools" must have a higher id than
    // "banned-app-pools", but its id is not compared with that of a bool.
    auto last = lastIdOfType.find(row.type);
    if (last != lastIdOfType.end()) EXPECT_GT(*row.id, last->second);
    lastIdOfType[row.type] = *row.id;
    ++perType[row.type];
  }
  // The counts add up to the 20 rows: 14 + 3 + 2 + 1. A row whose type is changed in the table
  // fails here as well.
  EXPECT_EQ(perType["bool"], 14);
  EXPECT_EQ(perType["string"], 3);
  EXPECT_EQ(perType["unsigned int"], 2);
  EXPECT_EQ(perType["int"], 1);
}

TEST_F(DotNetTest, AppPoolListsReadEmptyOnAJvm) {
  // The lists are given real values, so the empty results below come from the predicate and its
  // fallback and not from a missing key.
  load({{"kavrin.quenta.dn.permit.app.pools", "A,B"},
        {"kavrin.quenta.dn.banned.app.pools", "C"},
        {"kavrin.quenta.dn.gc.app.pools", "D"}});
  EXPECT_FALSE(DotNet::validateDotNetPlatformEnabled());
  EXPECT_EQ(GlobalSettings::find<std::string>(DotNet::ENABLED_APP_POOLS), "");
  EXPECT_EQ(GlobalSettings::find<std::string>(DotNet::BANNED_APP_POOLS), "");
  EXPECT_EQ(GlobalSettings::find<std::string>(DotNet::GC_APP_POOLS), "");
}

TEST_F(DotNetTest, AppPoolListsReadTheirValuesOnDotNet) {
  // A lambda without captures converts to the plain function pointer the service expects. It is
  // set before the load, so the values are both loaded and read on the same platform; TearDown()
  // puts the old function back.
  AgentSettingsServices::platformType = [] { return 1; };
  load({{"kavrin.quenta.dn.permit.app.pools", "A,B"}});
  EXPECT_TRUE(DotNet::validateDotNetPlatformEnabled());
  EXPECT_EQ(GlobalSettings::find<std::string>(DotNet::ENABLED_APP_POOLS), "A,B");
}

TEST_F(DotNetTest, KeysGivenWithoutValue) {
  // Three outcomes for an empty value: the set action "false" turns instrumentation off, the set
  // action "true" keeps "safe-gcfo" on, and the length, which has no set action, reads the empty
  // text as the number 0 and not as its default 200.
  load({{"kavrin.quenta.dn.no.inst", ""},
        {"kavrin.quenta.dn.safe.gcfo", ""},
        {"kavrin.quenta.dn.max.tinyurl.length", ""}});
  EXPECT_FALSE(GlobalSettings::find<bool>(DotNet::INSTRUMENTATION_ENABLED));
  EXPECT_TRUE(GlobalSettings::find<bool>(DotNet::SAFE_GCFO));
  EXPECT_EQ(GlobalSettings::find<unsigned int>(DotNet::MAX_TINYURL_LENGTH), 0u);
  // The key's name does not invert a given value.
  load({{"kavrin.quenta.dn.no.inst", "true"}});
  // The second load replaces the false left by the bare key. The set action "false" plays no part
  // now, because it stands in only when the value is empty.
  EXPECT_TRUE(GlobalSettings::find<bool>(DotNet::INSTRUMENTATION_ENABLED));
}

}  // namespace
