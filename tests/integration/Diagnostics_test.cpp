// Diagnostics end to end, in real JVMs through the loader against the test
// collector: the verbose diagnostics files that either switch turns on (the
// exception and catch entries, the Java side's line), nothing without a
// switch, and the periodic diagnostics lines of the agent log in their
// order, or none when they are switched off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "AgentLogLines.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "RunTrace.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace diagnostics_test {

namespace fs = std::filesystem;

const char kIdentity[] = "token=t,application.name=diag-app,env.id=env-d,deployment.name=1.0";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
const char kStarted[] = "DVL: Verbose diagnostics logger initialized successfully.";

// The entries of a verbose diagnostics file: each begins with its time stamp
// and thread, and runs to the next one (an entry may hold line breaks).
std::vector<std::string> diagEntries(const std::string& text) {
  static const std::regex start(R"((^|\n)\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4} UTC - TID-)");
  std::vector<size_t> at;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it) {
    at.push_back(static_cast<size_t>(it->position()) + (it->str()[0] == '\n' ? 1 : 0));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < at.size(); ++i) {
    out.push_back(text.substr(at[i], (i + 1 < at.size() ? at[i + 1] : text.size()) - at[i]));
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { collector_.start(TestCollector::Collector::Options()); }
  void TearDown() override {
    EXPECT_EQ(collector_.undecodableCount(), 0u);
    collector_.stop();
  }

  // fixtures.VerboseDiagnostics under the agent: it throws and catches until
  // the files of the log folder named with `prefix` hold every text ("_" for
  // blanks), then for `settleMs` more. The agent keeps its log at exit.
  ChildResult run(const std::string& options, const std::string& prefix, int settleMs,
                  const std::vector<std::string>& texts) {
    JvmArgs args("fixtures.VerboseDiagnostics");
    args.agent(install_.loader(), "collector.url=" + collector_.baseUrl() + "," + kIdentity +
                                      ",disable.boot.time=true,log.limit=-1" + options)
        .checkJni()
        .args({install_.logsDir(), prefix, "60000", std::to_string(settleMs)})
        .args(texts);
    ChildResult result = runJava(args, install_.environment(), std::chrono::seconds(120));
    trace_ = runTrace(result, install_.agentLog());
    return result;
  }

  // The names of the verbose diagnostics files in the log folder.
  std::vector<std::string> diagFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(install_.logsDir(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("diag-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  AgentInstallation install_{true, {{"filters.yaml", kFilters}}};
  TestCollector::Collector collector_;
  std::string trace_;
};

// ------------------------------------------------------ verbose diagnostics

struct VerboseCase {
  const char* name;
  const char* options;
  bool captureEngine;
};

// Named in the test's output by its name alone.
void PrintTo(const VerboseCase& c, std::ostream* out) {
  *out << c.name;
}

class VerboseDiagnostics : public Diagnostics, public ::testing::WithParamInterface<VerboseCase> {};

// Either switch alone: one start-up line, the two owner-only files of one
// process and time, exception entries with their time, catch entries only
// from the capture engine's catch sites, and the Java side's one line.
TEST_P(VerboseDiagnostics, EitherSwitchWritesTheEntriesOfExceptionsCatchesAndTheJavaSide) {
  const VerboseCase& c = GetParam();
  std::vector<std::string> texts = {"Handling_Exception:_", "[J]_fixture_diagnostics_line"};
  if (c.captureEngine) texts.push_back("Handling_catch:_");
  ChildResult result = run(c.options, "diag-logs-", 0, texts);
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "VD seen"));
  EXPECT_TRUE(hasLine(result.out, "VD done"));
  const std::string log = install_.agentLog();
  EXPECT_EQ(countOf(log, "DVL: "), 1u);
  EXPECT_EQ(countOf(log, kStarted), 1u);

  const std::vector<std::string> files = diagFiles();
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  std::smatch logsName;
  std::smatch stacksName;
  ASSERT_TRUE(std::regex_match(files[0], logsName, std::regex(R"(diag-logs-(\d+-\d+)\.verbose\.log)")));
  ASSERT_TRUE(std::regex_match(files[1], stacksName, std::regex(R"(diag-stacks-(\d+-\d+)\.verbose\.log)")));
  EXPECT_EQ(logsName[1], stacksName[1]);
  for (const std::string& name : files) {
    struct stat st {};
    ASSERT_EQ(::lstat((install_.logsDir() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  const std::vector<std::string> entries = diagEntries(readFile(install_.logsDir() + "/" + files[0]));
  const std::regex timed(R"([\s\S]* \[ \d+ us\]\n$)");
  size_t exceptions = 0;
  size_t catches = 0;
  std::vector<std::string> java;
  for (const std::string& entry : entries) {
    const bool exception = entry.find("Handling Exception: ") != std::string::npos;
    const bool caught = entry.find("Handling catch: ") != std::string::npos;
    exceptions += exception ? 1 : 0;
    catches += caught ? 1 : 0;
    if (exception || caught) {
      EXPECT_TRUE(std::regex_match(entry, timed)) << entry;
    }
    if (entry.find("[J] ") != std::string::npos) java.push_back(entry);
  }
  EXPECT_GE(exceptions, 1u);
  if (c.captureEngine) {
    EXPECT_GE(catches, 1u);
  } else {
    EXPECT_EQ(catches, 0u) << "without the capture engine no catch site reports";
  }
  ASSERT_EQ(java.size(), 1u) << ::testing::PrintToString(java);
  EXPECT_TRUE(std::regex_match(
      java[0], std::regex(R"(.* TID-[ 0-9]{6,} \] \[J\] fixture diagnostics line \[ \d+ us\]\n)")))
      << java[0];
}

INSTANTIATE_TEST_SUITE_P(
    Switches, VerboseDiagnostics,
    ::testing::Values(VerboseCase{"VerboseDiag", ",verbose.diag=true", true},
                      VerboseCase{"VerboseDiagEngineOff", ",verbose.diag=true,roz=false", false},
                      // The capture engine's switch: it has no effect with the engine off.
                      VerboseCase{"RozVerboseDiag", ",roz.verbose.diag=true", true}),
    [](const ::testing::TestParamInfo<VerboseCase>& info) { return info.param.name; });

// ----------------------------------------------------- periodic diagnostics

// Every second, one pass of the worker: all its lines in their order, the
// class sender's among them with its figures.
TEST_F(Diagnostics, EachIntervalWritesOnePassInItsOrder) {
  ChildResult result = run(",diag.interval=1", "agent.", 0, {"DIAG:_TE:_"});
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "VD seen"));
  const std::vector<AgentLogLine> lines = agentLogLines(install_.agentLog());
  const std::vector<std::vector<std::string>> passes = diagnosticsPasses(lines);
  ASSERT_FALSE(passes.empty());
  // The JVM may end in the middle of the last pass.
  for (size_t i = 0; i + 1 < passes.size(); ++i) EXPECT_EQ(passes[i], diagnosticsOrder()) << "pass " << i;
  const std::vector<std::string>& last = passes.back();
  ASSERT_LE(last.size(), diagnosticsOrder().size());
  EXPECT_EQ(last,
            std::vector<std::string>(diagnosticsOrder().begin(), diagnosticsOrder().begin() + last.size()));
  EXPECT_TRUE(passes.size() > 1 || last.size() == diagnosticsOrder().size()) << "one whole pass at least";
  const std::regex classSender(R"(DIAG: CLF:  Class File Size: \d+ \| Written classes: \d+)");
  for (const AgentLogLine& line : lines) {
    if (line.text.rfind("DIAG: CLF: ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line.text, classSender)) << line.text;
    }
  }
  // Neither verbose switch: no verbose diagnostics.
  EXPECT_THAT(install_.agentLog(), Not(HasSubstr("DVL: ")));
  EXPECT_TRUE(diagFiles().empty());
}

// The capture engine's global table line: once the fixture's throws were
// handled, their hash keys hold pairs of the Java side's table, in the
// geometry of the default thread memory mode (16384 buckets of 8 pairs).
TEST_F(Diagnostics, TheGlobalTableLineCountsTheBucketsOfHandledThrows) {
  ChildResult result = run(",diag.interval=1", "agent.", 2500, {"DIAG:_TE:_"});
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "VD seen"));
  const std::regex globalTable(R"(DIAG: GT: \(T, F, O\) = \((\d+), (\d+), (\d+)\))");
  int lines = 0;
  unsigned long occupied = 0;
  for (const AgentLogLine& line : agentLogLines(install_.agentLog())) {
    std::smatch m;
    if (!std::regex_match(line.text, m, globalTable)) continue;
    ++lines;
    EXPECT_EQ(m[1].str(), "16384") << line.text;
    EXPECT_EQ(m[2].str(), "0") << line.text;
    occupied = std::max(occupied, std::stoul(m[3].str()));
  }
  EXPECT_GE(lines, 1);
  EXPECT_GE(occupied, 1u);
}

// Diagnostics switched off, verbose ones not switched on: the worker runs
// its iterations past user code and writes no diagnostics line, and no
// verbose diagnostics file is made.
TEST_F(Diagnostics, SwitchedOffThereAreNoneAndWithoutAVerboseSwitchNoFiles) {
  ChildResult result = run(",no.diag=true,diag.interval=1,debug.internal.threads=true", "agent.", 4000,
                           {"Agent_is_enabled", "T:_Iteration:_"});
  SCOPED_TRACE(trace_);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(hasLine(result.out, "VD seen"));
  const std::string log = install_.agentLog();
  EXPECT_GE(countOf(log, "T: Iteration: "), 4u);
  EXPECT_THAT(log, Not(HasSubstr("DIAG: ")));
  EXPECT_THAT(log, Not(HasSubstr("DVL: ")));
  EXPECT_TRUE(diagFiles().empty()) << ::testing::PrintToString(diagFiles());
}

}  // namespace diagnostics_test
