// The agent's start-up configuration: announced, built from the environment,
// the JVM's properties, the agent options and the settings files, then the
// JVM checked. Everything it touches is process-wide and written once, so
// every scenario runs in a child process of its own, with its own HOME,
// environment variables and loaded libraries.
#include "config/AgentValidator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "config/AgentConfigurations.h"
#include "config/AgentPaths.h"
#include "config/AgentSettingsManager.h"
#include "config/GlobalSettings.h"
#include "config/SettingDeclarations.h"
#include "platform/IPCLock.h"
#include "platform/IPCScopedLock.h"
#include "platform/LockHolder.h"
#include "platform/LogCapture.h"
#include "platform/TestFiles.h"

namespace fs = std::filesystem;

namespace {

const char* const kHotSpotLibrary = OSTREL_JDK17_HOME "/lib/server/libjvm.so";

using Results = std::map<std::string, std::string>;

struct ValidatorScenario {
  bool loaderLoaded = true;
  bool hotSpotLoaded = true;
  bool applicationExists = false;
  std::map<std::string, std::string> environment;
  std::string options;
  // What the child does after the first validation, writing into results.
  std::function<void(Results&)> then;
};

void marker(const std::string& name) {
  std::cout << "--- " << name << std::endl;
}

class AgentValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ChildProcess::builtLoader()))
      GTEST_SKIP() << "the loader library is not built: " << ChildProcess::builtLoader();
    if (!fs::exists(kHotSpotLibrary)) GTEST_SKIP() << "no HotSpot library at " << kHotSpotLibrary;
    base_ = fs::weakly_canonical(freshTestFolder("agent_validator_test"));
    home_ = base_ / "home";
    install_ = base_ / "install";
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  fs::path userConf() const { return home_ / ".kavrin" / "conf"; }
  fs::path backendLocks() const { return home_ / ".kavrin" / "backend" / "locks"; }

  void writeUserSettings(const std::string& content) const {
    fs::create_directories(userConf());
    std::ofstream((userConf() / "settings.yaml").string(), std::ios::binary) << content;
  }

  int runChild(const ValidatorScenario& scenario, const fs::path& resultsFile) {
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "VO_ARGS"}) ::unsetenv(name);
    for (const auto& [name, value] : scenario.environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (scenario.loaderLoaded && !ChildProcess::loadLoaderCopy(install_ / "lib")) return 4;
    if (scenario.hotSpotLoaded && ::dlopen(kHotSpotLibrary, RTLD_LAZY | RTLD_LOCAL) == nullptr) return 5;
    // User lines on the console, where the test reads them, as the load entry
    // point sets up.
    AgentConfigurations::fillFromMap({{"kavrin.quenta.silent", "false"}}, true, "");
    AgentConfigurations::installLogging();
    std::optional<TestApplicationServices> application;
    if (scenario.applicationExists) application.emplace("AgentValidatorTest");

    Results results;
    results["validate"] = std::to_string(AgentValidator::validate(scenario.options));
    if (scenario.then) scenario.then(results);
    for (const auto& [key, value] : AgentConfigurations::configurationMap()) results["map:" + key] = value;
    if (AgentPaths::userEnv() != nullptr) results["userRoot"] = AgentPaths::userEnv()->root().string();
    ChildProcess::writeResults(resultsFile, results);
    return 0;
  }

  ChildProcess::Outcome run(const ValidatorScenario& scenario) {
    return ChildProcess::runScenario(base_,
                                     [&](const fs::path& results) { return runChild(scenario, results); });
  }

  fs::path base_;
  fs::path home_;
  fs::path install_;
};

// One declared text setting per key, so the registry's view of the sources
// can be read back.
int declareText(const std::string& key) {
  Configuration builder;
  builder.withName(key)
      .withDescription(key)
      .withDefault("default")
      .withCategory("test")
      .withSubCategory("test")
      .withProperty(key, true, 0);
  return GlobalSettings::add<std::string>(builder.build());
}

}  // namespace

TEST_F(AgentValidatorTest, BuildsTheMapWithItsPrecedenceAndActsOnce) {
  writeUserSettings(
      "legacy:\n"
      "  - kavrin.quenta.a.all: yaml\n"
      "  - kavrin.quenta.b.three: yaml\n"
      "  - kavrin.quenta.c.two: yaml\n"
      "  - kavrin.quenta.d.yaml: yaml\n"
      "  - e.short: yaml\n"
      "  - collector.url: http://yaml\n"
      "  - kavrin.quenta.user.env: " +
      (base_ / "elsewhere").string() + "\n");
  ValidatorScenario scenario;
  scenario.environment = {{"VO_A_ALL", "env"}, {"VO_B_THREE", "env"}, {"VO_C_TWO", "env"}};
  scenario.environment["JAVA_TOOL_OPTIONS"] =
      "-Dkavrin.quenta.a.all=prop -Dkavrin.quenta.b.three=prop -Dkavrin.quenta.f.empty=prop";
  scenario.options = "a.all=opt,collector.url=http://opt,f.empty";
  scenario.then = [](Results& results) {
    marker("second");
    results["second"] = std::to_string(AgentValidator::validate("a.all=again"));

    // The settings layer takes the files the configuration read (no second
    // read) and feeds the registry.
    marker("settings");
    const int ids[] = {declareText("kavrin.quenta.a.all"), declareText("kavrin.quenta.b.three"),
                       declareText("kavrin.quenta.c.two"), declareText("kavrin.quenta.d.yaml")};
    AgentSettings defaults(nullptr, 0);
    AgentSettingsManager manager(&defaults);
    results["memberLoad"] = std::to_string(manager.load());
    for (const auto& [key, value] : manager.yamlSettingsMap()) results["yaml:" + key] = value;
    int n = 0;
    for (const char* name : {"a.all", "b.three", "c.two", "d.yaml"})
      results[std::string("global:") + name] = GlobalSettings::find<std::string>(ids[n++]);

    marker("unload");
    results["invalidate1"] = std::to_string(AgentValidator::invalidate());
    results["invalidate2"] = std::to_string(AgentValidator::invalidate());
    marker("end");
  };
  ChildProcess::Outcome r = run(scenario);
  Results& m = r.results;
  EXPECT_EQ(m["validate"], "1");
  EXPECT_EQ(m["second"], "0");
  EXPECT_EQ(m["invalidate1"], "1");
  EXPECT_EQ(m["invalidate2"], "0");

  // Agent options over JVM properties over the environment over the files.
  EXPECT_EQ(m["map:kavrin.quenta.a.all"], "opt");
  EXPECT_EQ(m["map:kavrin.quenta.b.three"], "prop");
  EXPECT_EQ(m["map:kavrin.quenta.c.two"], "env");
  EXPECT_EQ(m["map:kavrin.quenta.d.yaml"], "yaml");
  // A file's key without the prefix arrives in both forms.
  EXPECT_EQ(m["map:e.short"], "yaml");
  EXPECT_EQ(m["map:kavrin.quenta.e.short"], "yaml");
  // The option set the prefixed key; the file's short key stays beside it.
  EXPECT_EQ(m["map:kavrin.quenta.collector.url"], "http://opt");
  EXPECT_EQ(m["map:collector.url"], "http://yaml");
  // An option without a value empties what a property gave.
  ASSERT_EQ(m.count("map:kavrin.quenta.f.empty"), 1u);
  EXPECT_EQ(m["map:kavrin.quenta.f.empty"], "");
  // user.env from a settings file is in the map but moved nothing.
  EXPECT_EQ(m["map:kavrin.quenta.user.env"], (base_ / "elsewhere").string());
  EXPECT_EQ(m["userRoot"], (home_ / ".kavrin").string());
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));

  EXPECT_EQ(m["memberLoad"], "1");
  EXPECT_EQ(m["yaml:kavrin.quenta.a.all"], "yaml");
  EXPECT_EQ(m["yaml:e.short"], "yaml");
  EXPECT_TRUE(fs::exists(backendLocks() / "settings.lock"));
  EXPECT_TRUE(fs::exists(backendLocks() / "temp.settings.lock"));
  // The registry's levels: options and properties 3 (the options loaded
  // later), environment 2, files 1.
  EXPECT_EQ(m["global:a.all"], "opt");
  EXPECT_EQ(m["global:b.three"], "prop");
  EXPECT_EQ(m["global:c.two"], "env");
  EXPECT_EQ(m["global:d.yaml"], "yaml");

  const std::string settingsFile = (userConf() / "settings.yaml").string();
  const std::vector<std::string> expectedOut = {
      "Varneth Agent is loading...",
      "Loading configuration file: " + settingsFile,
      "Varneth Agent validated.",
      "--- second",  // the second validation says nothing
      "--- settings",
      "--- unload",
      "Varneth Agent unloaded.",
      "--- end",
  };
  EXPECT_EQ(r.out, expectedOut);
  EXPECT_TRUE(r.err.empty()) << r.err.front();
}

TEST_F(AgentValidatorTest, AJvmWithoutHotSpotIsRefused) {
  ValidatorScenario scenario;
  scenario.hotSpotLoaded = false;
  ChildProcess::Outcome r = run(scenario);
  EXPECT_EQ(r.results["validate"], "0");
  EXPECT_EQ(r.out, std::vector<std::string>{"Varneth Agent is loading..."});
  EXPECT_EQ(r.err, std::vector<std::string>{"Varneth Agent does not support non-HotSpot JVM."});
}

TEST_F(AgentValidatorTest, NothingHappensWhileTheApplicationExists) {
  ValidatorScenario scenario;
  scenario.applicationExists = true;
  ChildProcess::Outcome r = run(scenario);
  EXPECT_EQ(r.results["validate"], "0");
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(r.results.count("userRoot"), 0u);
}

TEST_F(AgentValidatorTest, UnknownAgentFolderFailsTheFolderSetUp) {
  ValidatorScenario scenario;
  scenario.loaderLoaded = false;
  ChildProcess::Outcome r = run(scenario);
  EXPECT_EQ(r.results["validate"], "0");
  ASSERT_EQ(r.err.size(), 2u);
  EXPECT_EQ(r.err[1], "Failed to initialize the agent.");
}

TEST_F(AgentValidatorTest, AMalformedSettingsFileFailsTheStartUpWithItsLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string firstError;
  } cases[] = {
      {"syntax error", "legacy: [unclosed\n", "Failed to load configuration file: "},
      {"a scalar document", "just text\n", "Settings configuration ("},
      {"a scalar where the legacy sequence belongs", "legacy: text\n", "Settings configuration ("},
      {"a map value", "legacy:\n  - a: {b: c}\n", "Settings configuration ("},
      {"a sequence as strategy", "strategy: [override]\n", "Settings configuration ("},
      {"an unknown strategy", "strategy: Override\n", "Agent settings configuration ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeUserSettings(c.content);
    ChildProcess::Outcome r = run(ValidatorScenario());
    EXPECT_EQ(r.results["validate"], "0");
    ASSERT_EQ(r.err.size(), 2u);
    EXPECT_EQ(r.err[0].substr(0, c.firstError.size()), c.firstError);
    EXPECT_EQ(r.err[1], "Failed to load setting.yaml. Cannot initialize the agent.");
    // The map keeps what the sources gave before the files failed.
    EXPECT_EQ(r.results["map:kavrin.quenta.silent"], "false");
  }
}

TEST_F(AgentValidatorTest, BackendLockHeldElsewhereFailsTheStartUp) {
  fs::create_directories(backendLocks());
  IPCLock lock(backendLocks().string(), AgentSettingsManager::TEMP_SETTINGS_LOCK, false);
  IPCScopedLock held(lock);
  ASSERT_TRUE(held.isLocked());
  ChildProcess::Outcome r = run(ValidatorScenario());
  EXPECT_EQ(r.results["validate"], "0");
  EXPECT_EQ(r.err, (std::vector<std::string>{"Failed to acquire lock for loading agent settings.",
                                             "Failed to load setting.yaml. Cannot initialize the agent."}));
}

TEST_F(AgentValidatorTest, ALockFileThatCannotBeCreatedFailsTheStartUpWithoutAnException) {
  // A link planted where the lock file belongs is never followed: creating
  // the lock throws, and the load reports that as its failure.
  fs::create_directories(backendLocks());
  fs::create_symlink(base_ / "victim", backendLocks() / AgentSettingsManager::TEMP_SETTINGS_LOCK);
  ChildProcess::Outcome r = run(ValidatorScenario());
  EXPECT_EQ(r.results["validate"], "0");
  EXPECT_EQ(r.err, (std::vector<std::string>{
                       "Failed to load agent settings: Failed creating file lock : temp.settings.lock",
                       "Failed to load setting.yaml. Cannot initialize the agent."}));
  EXPECT_FALSE(fs::exists(base_ / "victim"));
}

TEST_F(AgentValidatorTest, TheSettingsLayerLoadFailsOnAMalformedFileOrAHeldLock) {
  writeUserSettings("legacy:\n  - a: first\n");
  const fs::path settingsFile = userConf() / "settings.yaml";
  const fs::path locks = backendLocks();
  ValidatorScenario scenario;
  scenario.then = [&](Results& results) {
    AgentSettings defaults(nullptr, 0);
    AgentSettingsManager manager(&defaults);
    // The first load takes what the configuration read: a change since is
    // not seen, and the file is not read again.
    marker("kept");
    std::ofstream(settingsFile.string(), std::ios::binary) << "legacy:\n  - a: changed\n";
    results["kept"] = std::to_string(manager.load());
    results["keptValue"] =
        manager.yamlSettingsMap().count("a") ? manager.yamlSettingsMap().at("a") : "(none)";
    // Later loads read the files afresh.
    marker("malformed");
    std::ofstream(settingsFile.string(), std::ios::binary) << "legacy:\n  - a: [1]\n";
    results["malformed"] = std::to_string(manager.load());
    // A failed load keeps the merged files of the last one that succeeded.
    results["malformedValue"] =
        manager.yamlSettingsMap().count("a") ? manager.yamlSettingsMap().at("a") : "(none)";

    marker("held");
    std::ofstream(settingsFile.string(), std::ios::binary) << "legacy:\n  - a: second\n";
    {
      LockHolder other(locks.string(), AgentSettingsManager::SETTINGS_LOCK);
      results["holding"] = std::to_string(other.holding());
      results["held"] = std::to_string(manager.load());
    }
    marker("free");
    results["free"] = std::to_string(manager.load());
    results["freeValue"] =
        manager.yamlSettingsMap().count("a") ? manager.yamlSettingsMap().at("a") : "(none)";
  };
  ChildProcess::Outcome r = run(scenario);
  EXPECT_EQ(r.results["validate"], "1");
  EXPECT_EQ(r.results["kept"], "1");
  EXPECT_EQ(r.results["keptValue"], "first");
  EXPECT_EQ(r.results["malformed"], "0");
  EXPECT_EQ(r.results["malformedValue"], "first");
  EXPECT_EQ(r.results["holding"], "1");
  EXPECT_EQ(r.results["held"], "0");
  EXPECT_EQ(r.results["free"], "1");
  EXPECT_EQ(r.results["freeValue"], "second");
  ASSERT_EQ(r.err.size(), 2u);
  EXPECT_EQ(r.err[0].rfind("Settings configuration (" + settingsFile.string() + "): malformed content: ", 0),
            0u)
      << r.err[0];
  EXPECT_EQ(r.err[1], "Failed to acquire lock for loading agent settings.");
}
