// The start-up sequence in a process of its own, past the steps a real JVM
// and collector would answer: each later failure leaves the agent dormant
// with its one agent error line, told on the user log too, and stops the
// sequence there; a missing agent log folder is told on the user log alone.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/AgentApp.h"
#include "app/AgentAppTestPeer.h"
#include "config/AgentConfigurations.h"
#include "config/AgentPaths.h"
#include "config/AgentValidator.h"
#include "config/ChildProcess.h"
#include "core/AgentState.h"
#include "core/collector/AgentCom.h"
#include "jvm/Events.h"
#include "platform/LogCapture.h"
#include "platform/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using Step = AgentApp::StartupStep;

const char* const kStartupHotSpot = OSTREL_JDK17_HOME "/lib/server/libjvm.so";

// What the child did: initialize()'s answer, the state, whether the steps
// after the failure ran, and every line the start-up logger received.
struct StartupRun {
  std::map<std::string, std::string> results;
  std::vector<std::string> agentLines;  // "<priority> <text>", start-up logger
  std::vector<std::string> userErrors;  // standard error
};

class AgentStartupSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ChildProcess::builtLoader()))
      GTEST_SKIP() << "the loader library is not built: " << ChildProcess::builtLoader();
    if (!fs::exists(kStartupHotSpot)) GTEST_SKIP() << "no HotSpot library at " << kStartupHotSpot;
    base_ = fs::weakly_canonical(freshTestFolder("agent_startup_steps"));
    fs::create_directories(base_ / "home");
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // Runs initialize() in a child with `failing` answering false, the steps a
  // live JVM or a collector answers passing, and `prepare` run just before.
  StartupRun run(std::optional<Step> failing, const std::function<void()>& prepare = nullptr) {
    const fs::path linesFile = base_ / "lines";
    ChildProcess::Outcome outcome = ChildProcess::runScenario(base_, [&](const fs::path& resultsFile) {
      ::setenv("HOME", (base_ / "home").c_str(), 1);
      for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "VO_ARGS"}) ::unsetenv(name);
      const fs::path lib = base_ / "install" / "lib";
      if (!ChildProcess::loadLoaderCopy(lib)) return 4;
      // The JVM's library is loaded, as in a JVM; no JVM runs.
      if (::dlopen(kStartupHotSpot, RTLD_LAZY | RTLD_LOCAL) == nullptr) return 6;
      std::ofstream((lib / "rt_sup.jar").string()) << "";
      // The loggers ask the configuration, as the load entry point sets up.
      AgentConfigurations::installLogging();
      // The default filters the backend environment starts from, as installed.
      const fs::path resources = base_ / "install" / "resources";
      fs::create_directories(resources);
      fs::copy_file(fs::path(OSTREL_BINARY_DIR) / "resources" / "filters.proto.default",
                    resources / "filters.proto.default", fs::copy_options::overwrite_existing);
      if (!AgentValidator::validate("token=t,application.name=steps,env.id=e,deployment.name=1,"
                                    "collector.url=http://127.0.0.1:1,ignore.prerequisite.flags=true,"
                                    "shutdown.gracetime=0,silent=false" +
                                    extraOptions_))
        return 5;
      Poco::AutoPtr<CaptureChannel> capture(new CaptureChannel());
      Poco::Logger& startup = Poco::Logger::get("ApplicationStartup");
      startup.setLevel(Poco::Message::PRIO_INFORMATION);
      startup.setChannel(capture);
      if (prepare) prepare();

      std::map<std::string, std::string> results;
      AgentApp app;
      // Steps that need a started JVM or a collector answer success.
      AgentAppTestPeer(app).replaceStartupStep(Step::EnableTools, [] { return true; });
      AgentAppTestPeer(app).replaceStartupStep(Step::Communication, [] { return true; });
      if (failing) AgentAppTestPeer(app).replaceStartupStep(*failing, [] { return false; });
      // The redaction loader, when it runs, says the sequence went past the
      // filters.
      AgentAppTestPeer(app).replaceStartupStep(Step::DataRedaction, [&results, failing] {
        results["reached redaction"] = "1";
        return failing != Step::DataRedaction;
      });
      results["initialize"] = app.initialize() ? "1" : "0";
      results["state"] = std::to_string(app.state());
      // Which JVMTI event families the start-up switched off before the
      // tools step would install them.
      results["compilation events"] = Zor::CompilationInitializer::_disabled ? "off" : "on";
      results["exception events"] = Zor::ExceptionThrownInitializer::_disabled ? "off" : "on";
      // A log file channel replaced the capture after step 12: its lines
      // are read back from the file.
      results["log file"] = app.agentCom() != nullptr ? app.agentCom()->agentLogPath() : "";
      std::ofstream lines(linesFile);
      for (const CaptureChannel::Entry& entry : capture->entries())
        lines << entry.priority << " " << entry.text << "\n";
      ChildProcess::writeResults(resultsFile, results);
      return 0;
    });
    if (outcome.results.empty()) {
      std::string out;
      for (const std::string& line : outcome.out) out += line + "\n";
      for (const std::string& line : outcome.err) out += line + "\n";
      ADD_FAILURE() << "the child ended early:\n" << out;
    }
    StartupRun result{outcome.results, {}, outcome.err};
    result.agentLines = readLines(linesFile);
    const auto file = result.results.find("log file");
    if (file != result.results.end() && !file->second.empty()) {
      for (const std::string& line : readLines(file->second)) result.agentLines.push_back(line);
    }
    return result;
  }

  static size_t countOf(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  // The verbose diagnostics files the run left in the agent log folder.
  std::vector<std::string> diagFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base_ / "home" / ".kavrin" / "logs", error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("diag-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_;
  std::string extraOptions_;
};

}  // namespace

TEST_F(AgentStartupSteps, EachLaterFailureStopsTheSequenceDormantWithItsLine) {
  struct Case {
    const char* name;
    std::optional<Step> failing;
    const char* line;  // null: the sequence completes
    bool reachesRedaction;
  };
  const Case cases[] = {
      {"every step passes", std::nullopt, nullptr, true},
      {"JVM layer tools", Step::EnableTools, "Failed to initialize agent. Dormant.", false},
      {"entry-point settings", Step::EntryPoints, "Failed to load entry points settings. Dormant.", false},
      {"filters", Step::Filters, "Failed to load filters. Dormant.", false},
      {"data redaction", Step::DataRedaction, "Failed to load data redaction settings. Dormant.", true},
      {"collector communication", Step::Communication,
       "Failure to initialize service communications. Dormant.", true},
  };
  const std::vector<std::string> failureLines = {
      "Failed to initialize agent. Dormant.", "Failed to load entry points settings. Dormant.",
      "Failed to load filters. Dormant.", "Failed to load data redaction settings. Dormant.",
      "Failure to initialize service communications. Dormant."};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupRun r = run(c.failing);
    std::string all;
    for (const std::string& line : r.agentLines) all += line + "\n";
    SCOPED_TRACE("agent lines:\n" + all);
    ASSERT_EQ(r.results.count("initialize"), 1u) << "the child did not finish";
    EXPECT_EQ(r.results["initialize"], c.line == nullptr ? "1" : "0");
    EXPECT_EQ(r.results["state"],
              std::to_string(c.line == nullptr ? AgentState::Initial : AgentState::Dormant));
    EXPECT_EQ(r.results.count("reached redaction"), c.reachesRedaction ? 1u : 0u);
    // The agent log file was set up (step 12) before any of these steps.
    EXPECT_EQ(countOf(r.agentLines, "Logger initialized."), 1u);
    for (const std::string& line : failureLines) {
      EXPECT_EQ(countOf(r.agentLines, line), c.line != nullptr && line == c.line ? 1u : 0u) << line;
    }
    // The lines of the steps after the collector's start are written only
    // when the sequence got there.
    const bool pastMode = c.failing != Step::EnableTools && c.failing != Step::EntryPoints &&
                          c.failing != Step::Filters && c.failing != Step::DataRedaction;
    EXPECT_EQ(countOf(r.agentLines, "Agent Snapshot Version: V5"), pastMode ? 1u : 0u);
    // The person starting the JVM is told why it runs without the agent.
    EXPECT_EQ(r.userErrors,
              c.line == nullptr ? std::vector<std::string>() : std::vector<std::string>{c.line});
  }
}

TEST_F(AgentStartupSteps, AMissingAgentLogFolderStopsTheSequenceWithAUserLineAlone) {
  StartupRun r = run(std::nullopt, [] {
    // The log folder is gone (and cannot come back) once the paths are set.
    const std::string dir = AgentPaths::loggingDir();
    fs::remove_all(dir);
    std::ofstream(dir) << "";
  });
  std::string all;
  for (const std::string& line : r.agentLines) all += line + "\n";
  SCOPED_TRACE("agent lines:\n" + all);
  ASSERT_EQ(r.results.count("initialize"), 1u) << "the child did not finish";
  EXPECT_EQ(r.results["initialize"], "0");
  EXPECT_EQ(r.results["state"], std::to_string(AgentState::Dormant));
  EXPECT_EQ(r.results["log file"], "");
  EXPECT_EQ(r.results.count("reached redaction"), 0u);
  EXPECT_EQ(countOf(r.agentLines, "Logger initialized."), 0u);
  // No agent warning or error (there is no agent log to write it to): the
  // user log alone says why.
  for (const std::string& line : r.agentLines) {
    const int priority = std::atoi(line.c_str());
    EXPECT_GT(priority, static_cast<int>(Poco::Message::PRIO_WARNING)) << line;
  }
  ASSERT_EQ(r.userErrors.size(), 1u);
  EXPECT_EQ(r.userErrors[0].rfind("Failed to open the agent log in the folder ", 0), 0u) << r.userErrors[0];
  EXPECT_THAT(r.userErrors[0], ::testing::EndsWith("logs. Dormant."));
}

// Verbose diagnostics start once the last step that can make the agent
// dormant has passed: with the switch on, one line after the collector's
// step and the two files; when that step fails, or with the switch off,
// neither.
TEST_F(AgentStartupSteps, VerboseDiagnosticsStartAfterTheCollectorsStep) {
  struct Case {
    const char* name;
    const char* options;
    std::optional<Step> failing;
    bool started;
  };
  const Case cases[] = {
      {"switched on", ",verbose.diag=true", std::nullopt, true},
      {"switched on, the collector's step fails", ",verbose.diag=true", Step::Communication, false},
      {"switched off", "", std::nullopt, false},
  };
  const char kLine[] = "DVL: Verbose diagnostics logger initialized successfully.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "home");
    fs::create_directories(base_ / "home");
    extraOptions_ = c.options;
    StartupRun r = run(c.failing);
    std::string all;
    for (const std::string& line : r.agentLines) all += line + "\n";
    SCOPED_TRACE("agent lines:\n" + all);
    ASSERT_EQ(r.results.count("initialize"), 1u) << "the child did not finish";
    EXPECT_EQ(countOf(r.agentLines, "DVL: "), c.started ? 1u : 0u);
    const std::vector<std::string> files = diagFiles();
    if (!c.started) {
      EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
      continue;
    }
    const auto mode = std::find_if(r.agentLines.begin(), r.agentLines.end(), [](const std::string& line) {
      return line.find("Agent Snapshot Version: V5") != std::string::npos;
    });
    const auto started = std::find_if(r.agentLines.begin(), r.agentLines.end(), [&](const std::string& line) {
      return line.find(kLine) != std::string::npos;
    });
    ASSERT_NE(started, r.agentLines.end());
    EXPECT_LT(mode, started);
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[0].rfind("diag-logs-", 0), 0u);
    EXPECT_EQ(files[1].rfind("diag-stacks-", 0), 0u);
    EXPECT_EQ(files[0].substr(10), files[1].substr(12)) << "one pid and time for both";
  }
}

// Nothing of the agent reads compiled code, so the compiled-method events
// stay off with the capture engine and without it; the exception event is
// what reports throws without the engine, and stays on there.
TEST_F(AgentStartupSteps, TheCompiledMethodEventsStayOffWhateverReportsTheThrows) {
  struct Case {
    const char* name;
    const char* options;
    const char* exceptionEvents;
  };
  const Case cases[] = {
      {"capture engine", "", "off"},
      {"JVMTI exception event", ",roz=false", "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "home");
    fs::create_directories(base_ / "home");
    extraOptions_ = c.options;
    StartupRun r = run(std::nullopt);
    ASSERT_EQ(r.results.count("initialize"), 1u) << "the child did not finish";
    EXPECT_EQ(r.results["initialize"], "1");
    EXPECT_EQ(r.results["compilation events"], "off");
    EXPECT_EQ(r.results["exception events"], c.exceptionEvents);
  }
}
