// Agent option strings and collector answers the person running the JVM must
// hear about, in real JVMs through the loader: keys the agent does not know,
// keys that take a value given bare and keys given twice each get a warning
// line, and so do a boolean and a number given empty; a collector URL with
// bytes outside printable ASCII is refused before anything is sent; an
// option string of nothing but commas names the missing token; a collector
// that answers every request 500 gets one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "tools/collector/Collector.h"
#include "tools/collector/CollectorCatalog.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace option_strings_test {

const char kIdentityItems[] = "token=t,application.name=options-app,env.id=env-o,deployment.name=1.0";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OptionStrings : public ::testing::Test {
 protected:
  void SetUp() override { collector.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector.undecodableCount(), 0u);
    collector.stop();
  }

  // A JVM with the agent and `options`, running fixtures.WaitingApp for
  // `millis` (after the agent log holds `waitFor`, when given).
  ChildResult run(AgentInstallation& install, const std::string& options, const std::string& millis,
                  const std::string& waitFor = "") {
    JvmArgs args("fixtures.WaitingApp");
    args.agent(install.loader(), options).checkJni().arg(millis);
    if (!waitFor.empty()) args.args({install.logsDir(), waitFor});
    return runJava(args, install.environment());
  }

  TestCollector::Collector collector;
};

TEST_F(OptionStrings, UnknownBareAndRepeatedKeysGetAWarningLineEach) {
  AgentInstallation install;
  const std::string options = "collector.url=" + collector.baseUrl() + "," + kIdentityItems +
                              ",colector.url=http://typo:1,deployment.name=2.0,artifact.version,no.diri,"
                              "silent=false,shutdown.gracetime=0";
  ChildResult result = run(install, options, "0");
  SCOPED_TRACE(runTrace(result));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.out, HasSubstr("app done"));
  const std::vector<std::string> expected = {
      "Unknown agent option \"colector.url\": no such key; it is ignored.",
      "Agent option \"deployment.name\" is given 2 times; the last one counts.",
      "Agent option \"artifact.version\" has no value (artifact.version=<value> expected); it counts as not "
      "set.",
  };
  for (const std::string& line : expected) EXPECT_EQ(occurrences(result.out, "Varneth Agent] " + line), 1u);
  // A key that acts by its presence may come bare; the known keys with
  // values say nothing.
  EXPECT_THAT(result.out, Not(HasSubstr("\"no.diri\"")));
  EXPECT_EQ(occurrences(result.out, "Unknown agent option"), 1u);
  EXPECT_EQ(occurrences(result.out, "Agent option"), 2u);
}

// "silent=" and "stats.interval=": a boolean given empty counts as true, as
// when bare, and a number given empty is no number, so its default applies;
// each is one line, here on standard error as the agent stays silent.
TEST_F(OptionStrings, EmptyValuesAndASwitchGivenFalseGetALineEach) {
  AgentInstallation install;
  const std::string options = "collector.url=" + collector.baseUrl() + "," + kIdentityItems +
                              ",silent=,stats.interval=,max.config.file.size=,disable.boot.time=false,"
                              "shutdown.gracetime=0";
  ChildResult result = run(install, options, "0");
  SCOPED_TRACE(runTrace(result));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "app running\napp done\n");
  const std::vector<std::string> expected = {
      "Agent option \"disable.boot.time\" is \"false\", but it is a switch, which acts by its presence "
      "whatever its value: it is on. Leave the option out to keep it off.",
      "Agent option \"max.config.file.size\" is \"\", not a whole number; it is ignored and the default "
      "1048576 applies.",
      "Agent option \"stats.interval\" is \"\", not a whole number; it is ignored and the default 20 "
      "applies.",
      "Agent option \"silent\" is empty (silent=true or false expected); it counts as true.",
  };
  for (const std::string& line : expected)
    EXPECT_EQ(occurrences(result.err, "[ Varneth Agent ] " + line + "\n"), 1u) << line;
  EXPECT_EQ(occurrences(result.err, "[ Varneth Agent ] "), expected.size());
}

TEST_F(OptionStrings, ACollectorUrlWithBytesOutsidePrintableAsciiIsRefused) {
  AgentInstallation install;
  const std::string url = collector.baseUrl() + "/caf\xC3\xA9";
  ChildResult result = run(
      install, "collector.url=" + url + "," + kIdentityItems + ",silent=false,shutdown.gracetime=0", "1000");
  SCOPED_TRACE(runTrace(result));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.out, HasSubstr("app done"));
  EXPECT_THAT(result.err,
              HasSubstr("Varneth Agent] The collector URL " + collector.baseUrl() +
                        "/caf\\xC3\\xA9 holds byte 0xC3 at position " +
                        std::to_string(collector.baseUrl().size() + 4) +
                        ", outside printable ASCII; write such characters percent-encoded. Varneth "
                        "Agent cannot start."));
  // Nothing went out: the agent never sent a request line with those bytes.
  EXPECT_TRUE(collector.requests().empty());
}

TEST_F(OptionStrings, AnOptionStringOfCommasNamesTheMissingToken) {
  AgentInstallation install;
  ChildResult result = run(install, ",,,", "0");
  SCOPED_TRACE(runTrace(result));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.out, HasSubstr("app done"));
  // Silent by default: the one console line, naming the cause.
  EXPECT_THAT(
      result.err,
      HasSubstr("[ Varneth Agent ] Failed to connect agent: Varneth Agent cannot start without an agent "
                "token (kavrin.quenta.token)"));
  EXPECT_EQ(occurrences(result.err, "\n"), 1u);
  EXPECT_THAT(result.out, Not(HasSubstr("Varneth Agent")));
}

TEST_F(OptionStrings, ACollectorAnsweringEveryRequest500GetsOneLine) {
  for (const std::string& path : TestCollector::Catalog::paths()) collector.setStatus(path, 500);
  AgentInstallation install;
  const std::string options =
      "collector.url=" + collector.baseUrl() + "," + kIdentityItems + ",silent=false,shutdown.gracetime=0";
  // From the first answer 500 on, long enough for more pings and
  // registrations to be answered 500.
  ChildResult result = run(install, options, "3000", "answers_with_HTTP_status_500");
  SCOPED_TRACE(runTrace(result));
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.out, HasSubstr("app done"));
  EXPECT_GE(collector.requests().size(), 2u);
  EXPECT_EQ(occurrences(result.out + result.err, "answers with HTTP status"), 1u);
  // A warning, on standard output: the agent goes on.
  EXPECT_THAT(result.out,
              HasSubstr("Varneth Agent] The collector answers with HTTP status 500, an error on its "
                        "side: it takes no message for now. The agent keeps trying."));
}

}  // namespace option_strings_test
