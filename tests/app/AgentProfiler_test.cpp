// The start-up report's sections that need no JVM: configuration from each
// source with its secrets hidden, features, command line, option variables,
// machine (time zone through TZ) and other agents; the VM section without a
// JVM.

#include "app/AgentProfiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/AgentConfigurations.h"
#include "config/AgentOptions.h"
#include "config/EnvOptions.h"
#include "config/ProcessInputs.h"
#include "config/java/JVMOptions.h"
#include "core/CoreTestSupport.h"
#include "platform/ProcessImpl.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sets or unsets one environment variable for a test's life.
class ScopedVariable {
 public:
  // A null value means the variable must be absent, so one constructor serves both cases. The old
  // value is copied into a std::string before setenv or unsetenv runs, because the text getenv
  // points to may change with the environment.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // had_ tells a variable that was unset from one that held empty text. Both leave old_ empty, yet
  // the first has to be unset again and the second put back.
  ~ScopedVariable() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

class AgentProfilerTest : public ::testing::Test {
 protected:
  // The three option classes keep their values in static state that outlives a test, so they are
  // initialised again from empty inputs here. AgentConfigurations is not reset at this point; the
  // test that fills it clears it first.
  ~AgentProfilerTest() override {
    JVMOptions::initialize(ProcessInputs());
    EnvOptions::initialize(ProcessInputs());
    AgentOptions::initialize("");
  }
  std::vector<std::string> lines() { return fixture_.lines(); }
  // Joins the captured lines with a newline after each, so that a test can search for "\n\tname:
  // app" and so pin the start and the indent of a line as well as its text.
  std::string all() {
    std::string text;
    for (const auto& line : lines()) text += line + "\n";
    return text;
  }

  CoreFixture fixture_;
};

// The name decides, whatever its case, and everything after the first '=' goes: "-DAPI_KEY=k=v"
// loses "k=v" whole. An empty value is replaced too. The options behind an agent path are judged
// pair by pair, so env.id=e stays and token=t is hidden.
TEST_F(AgentProfilerTest, SecretArgumentsAreRedactedAndOthersKept) {
  struct Case {
    const char* arg;
    const char* shown;
  } cases[] = {
      {"-Ddb.password=hunter2", "-Ddb.password=[REDACTED]"},
      {"-DAPI_KEY=k=v", "-DAPI_KEY=[REDACTED]"},
      {"-Dmy.Token=", "-Dmy.Token=[REDACTED]"},
      {"-Duser.home=/home/a", "-Duser.home=[REDACTED]"},
      {"-Dplain=1", "-Dplain=1"},
      {"-Dpassword", "-Dpassword"},  // no value to hide
      {"--password=x", "--password=[REDACTED]"},
      {"-Xmx1g", "-Xmx1g"},
      {"-agentpath:/a/libQuenta.so=env.id=e,token=t", "-agentpath:/a/libQuenta.so=env.id=e,token=[REDACTED]"},
  };
  // The arguments go through a single call, so neighbours are tested as well: "-Dpassword" has no
  // value, yet the "--password=x" after it keeps its name, and "-Xmx1g" after that stays as it is.
  std::vector<std::string> args;
  std::vector<std::string> shown;
  for (const auto& c : cases) {
    args.push_back(c.arg);
    shown.push_back(c.shown);
  }
  // A program's "--token <value>" and "--password <value>", and the value
  // after a name that only the display hides.
  for (const char* arg : {"Main", "--token", "t0k", "--password", "pw", "--verbose", "--username", "jane"})
    args.push_back(arg);
  for (const char* arg :
       {"Main", "--token", "[REDACTED]", "--password", "[REDACTED]", "--verbose", "--username", "[REDACTED]"})
    shown.push_back(arg);
  // Comparing whole vectors also catches an argument that was dropped, added or moved.
  EXPECT_EQ(AgentProfiler::sanitizeCommandLineArgs(args), shown);
}

TEST_F(AgentProfilerTest, ConfigurationSectionsHideSecretValuesInEverySource) {
  ProcessInputs inputs;
  // Every source gets a secret text of its own, so a leak names its source, and three of them also
  // get a plain value that must stay readable.
  inputs.commandLine = {"java", "-Ddb.password=hunter2", "-Dplain.flag=shown", "Main"};
  inputs.environment = {{"JAVA_TOOL_OPTIONS", "-Dapi.token=tool-secret"},
                        {"VO_ARGS", "vault.key=vo-secret,name=app"},
                        {"VO_SERVICE_TOKEN", "env-secret"}};
  JVMOptions::initialize(inputs);
  EnvOptions::initialize(inputs);
  AgentOptions::initialize("token=opt-secret,application.name=demo");
  // Cleared first, so that the accepted configuration holds just what the next two calls put in.
  // Those read the options, which is why the three initialize() calls come before them.
  AgentConfigurations::clear();
  AgentConfigurations::fillFromMap(AgentOptions::options(), true, "");
  AgentConfigurations::fillFromMap(EnvOptions::options(), false, "");

  AgentProfiler::logAgentConfiguration();
  const std::string text = all();
  EXPECT_THAT(text, HasSubstr("---  E N V    C O N F I G U R A T I O N ------------"));
  // VO_ARGS is shown twice, split into its pairs here and as one text under kavrin.quenta.args
  // below, and vault.key has to be hidden in both forms.
  EXPECT_THAT(text, HasSubstr("\n\tvault.key: [REDACTED]"));
  EXPECT_THAT(text, HasSubstr("\n\tname: app"));
  EXPECT_THAT(text, HasSubstr("\n\tkavrin.quenta.args: vault.key=[REDACTED],name=app"));
  EXPECT_THAT(text, HasSubstr("\n\tkavrin.quenta.service.token: [REDACTED]"));
  EXPECT_THAT(text, HasSubstr("---  J V M    C O N F I G U R A T I O N ------------\n\t-D args:"));
  EXPECT_THAT(text, HasSubstr("\n\t\tdb.password: [REDACTED]"));
  // This one was given in JAVA_TOOL_OPTIONS, not on the command line, yet it is listed among the
  // same -D arguments.
  EXPECT_THAT(text, HasSubstr("\n\t\tapi.token: [REDACTED]"));
  EXPECT_THAT(text, HasSubstr("\n\t\tplain.flag: shown"));
  EXPECT_THAT(text, HasSubstr("\n\tCommand line options:"));
  EXPECT_THAT(text, HasSubstr("\n\t\tkavrin.quenta.token: [REDACTED]"));
  EXPECT_THAT(text, HasSubstr("\n\t\tkavrin.quenta.application.name: demo"));
  EXPECT_THAT(text, HasSubstr("--- A C C E P T E D    C O N F I G U R A T I O N ---"));
  EXPECT_THAT(text, HasSubstr("Agent Configuration Map:"));
  EXPECT_THAT(text, HasSubstr("Agent Settings:"));
  // The checks above find a hidden copy of a value; this loop rules out a second, readable copy
  // anywhere in the report.
  for (const char* secret : {"hunter2", "tool-secret", "vo-secret", "env-secret", "opt-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
  // The sections in order.
  const auto a = text.find("A G E N T    C O N F I G U R A T I O N");
  const auto f = text.find("F I L E    C O N F I G");
  const auto e = text.find("E N V    C O N F I G");
  const auto j = text.find("J V M    C O N F I G");
  const auto c = text.find("A C C E P T E D");
  EXPECT_TRUE(a < f && f < e && e < j && j < c) << text;
}

TEST_F(AgentProfilerTest, FeaturesWriteExceptionCallbackTwiceAndValueLines) {
  AgentProfiler::logAgentFeatures();
  const auto got = lines();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front(), "---------------  A G E N T    F E A T U R E S -----------------");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got.back(), "");
  // The outcome depends on the agent's settings, so either word passes; the label and the position
  // of the row are what is fixed.
  EXPECT_THAT(got[2], ::testing::MatchesRegex("Locals Capability: (enabled|disabled)"));
  EXPECT_THAT(got[3], ::testing::MatchesRegex("Exception Callback: (enabled|disabled)"));
  EXPECT_THAT(got[4], ::testing::MatchesRegex("Exception Callback: (handle exception|return immediately)"));
  // Two rows share this label, one for the capability and one for what the callback does, so a
  // lookup by label alone is ambiguous.
  EXPECT_EQ(fixture_.countStartingWith("Exception Callback: "), 2);
  EXPECT_EQ(fixture_.countStartingWith("Max log face id: "), 1);
  EXPECT_EQ(fixture_.countStartingWith("Min time between native xmen: "), 1);
  EXPECT_EQ(fixture_.countStartingWith("Throttling factor: "), 1);
  EXPECT_EQ(fixture_.countStartingWith("Tiny Url Prefix: "), 1);
  // The heading, an empty line, one line per feature row, an empty line.
  EXPECT_EQ(got.size(), 1u + 1u + 32u + 1u);
}

TEST_F(AgentProfilerTest, VariablesAreShownRedactedAndAnUnsetHomeIsEmpty) {
  // These change the real environment of the process, unlike the ProcessInputs in the test above.
  // Hiding ends with the value: at the space before -Xss2m here, and at the comma before name=app
  // in VO_ARGS.
  ScopedVariable tool("JAVA_TOOL_OPTIONS", "-Dapi.token=tool-secret -Xss2m");
  ScopedVariable java("_JAVA_OPTIONS", "-Dplain=1 -Dmy.pwd=pw");
  ScopedVariable home("JAVA_HOME", nullptr);
  ScopedVariable args("VO_ARGS", "vault.key=vo-secret,name=app");
  AgentProfiler::logEnvVars();
  EXPECT_THAT(lines(),
              ElementsAre("---------------  E N V I R O N M E N T    V A R I A B L E S  ---------------", "",
                          "Environment Variables:", "JAVA_TOOL_OPTIONS = -Dapi.token=[REDACTED] -Xss2m",
                          "_JAVA_OPTIONS = -Dplain=1 -Dmy.pwd=[REDACTED]",
                          "JAVA_HOME = ", "ADDITIONAL_ARGS = vault.key=[REDACTED],name=app", ""));
}

// In a POSIX TZ value the offset is what must be added to local time to reach UTC, so the sign
// turns round: "XXX-5:30" lies east and gives GMT+5:30. "XXX0:30" must keep its minus although the
// hour is zero.
TEST_F(AgentProfilerTest, TimeZoneFollowsTzWithAnUnpaddedHour) {
  struct Case {
    const char* tz;
    const char* line;
  } cases[] = {
      {"XXX-1", "Time zone: GMT+1:00"},   {"XXX-5:30", "Time zone: GMT+5:30"},
      {"XXX3:30", "Time zone: GMT-3:30"}, {"UTC0", "Time zone: GMT+0:00"},
      {"XXX-12", "Time zone: GMT+12:00"}, {"XXX0:30", "Time zone: GMT-0:30"},
  };
  for (const auto& c : cases) {
    ScopedVariable tz("TZ", c.tz);
    AgentProfiler::logAgentMachineInfo();
    const auto got = lines();
    ASSERT_GE(got.size(), 4u);
    // Counted from the end, the line is that of the report just written, even with the reports of
    // earlier cases still in front of it.
    EXPECT_EQ(got[got.size() - 4], c.line) << c.tz;
  }
  const auto got = lines();
  EXPECT_EQ(got[0], "--------------  A G E N T   M A C H I N E   I N F O  --------------");
  EXPECT_THAT(got[2], ::testing::MatchesRegex("Endianness: (LITTLE|BIG)"));
  EXPECT_EQ(got[4].rfind("Machine Name: ", 0), 0u);
  EXPECT_EQ(got[5].rfind("Host Name: ", 0), 0u);
}

TEST_F(AgentProfilerTest, WithoutAJvmTheVmAndOsSectionsFailAlone) {
  AgentProfiler::logVMInfo(nullptr);
  AgentProfiler::logOSInfo(nullptr);
  // ElementsAre compares the whole capture: after the failed VM section the OS section still runs,
  // and it leaves its error line without a heading.
  EXPECT_THAT(lines(), ElementsAre("---------------  V M    I N F O R M A T I O N  ---------------", "",
                                   "Failed to log the Agent's VM Info", "",
                                   "AP: Error logging operating system information."));
}

TEST_F(AgentProfilerTest, NativeAgentsListedExceptTheOwnLoaderAndDynatraceNotesRead) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("profiler-" + std::to_string(ZizoDude::ProcessImpl::id()));
  // Removes what an earlier process with the same id may have left behind.
  fs::remove_all(root);
  // A destructor removes the folder however the test ends, be it by an exception or an early
  // return.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{root};
  // A Dynatrace agent's notes lie three folders above its library's path.
  const fs::path agent = root / "agent" / "lib64" / "one";
  fs::create_directories(agent);
  fs::create_directories(root / "doc");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the report reads the file.
  std::ofstream(root / "doc" / "Dynatrace LLC - Dynatrace Release Notes.URL")
      << "[InternetShortcut]\nURL=https://example.invalid/notes\n";
  ProcessInputs inputs;
  inputs.commandLine = {"java", "-agentpath:/opt/x/libQuenta.so=token=t", "-agentpath:/opt/other/libprof.so",
                        "-agentpath:" + agent.string(), "Main"};
  JVMOptions::initialize(inputs);
  AgentProfiler::logAdditionalAgents(nullptr);
  const std::string text = all();
  EXPECT_THAT(text, HasSubstr("Detected native agent: /opt/other/libprof.so\n"));
  EXPECT_THAT(text, Not(HasSubstr("libQuenta")));
  EXPECT_THAT(text,
              HasSubstr("Detected Dynatrace native agent: \"" + agent.string() +
                        "\". Release notes:\n\t[InternetShortcut]\n\tURL=https://example.invalid/notes"));
}

}  // namespace
