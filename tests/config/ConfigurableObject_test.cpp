/*
 * Runs configuration files through a load and checks three results: the returned flag, the root
 * node and the lines in the agent log. The fixture builds an environment over a temporary folder,
 * a test writes a file into its conf folder, and a ConfigurableObject reads it from there. A
 * missing file or an absent root path is a quiet success with a null root, whereas an unusable
 * file gives false, a null root and one error line. The size limit is static and so outlives the
 * object under test, which is why the test that changes it also puts it back.
 */
#include "config/ConfigurableObject.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "AgentLogLines.h"
#include "config/EnvPaths.h"
#include "platform/LogCapture.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class ConfigurableObjectTest : public ::testing::Test {
 protected:
  // The conf folder has to exist before write() runs, because an ofstream creates a file but not
  // its parent folders.
  ConfigurableObjectTest() : env_("user", folder_.path(), true), app_("ConfigurableObjectTest") {
    fs::create_directories(env_.config());
  }

  // Replaces any earlier file of that name. The temporary stream is closed at the end of its
  // statement, so the content is on disk before the path is returned and a load can follow at
  // once. Binary mode keeps the byte count equal to content.size(), which the size limit cases
  // rely on.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (env_.config() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Returns a copy of what is captured so far, so a test calls it again after each load instead of
  // keeping an old result.
  std::vector<CaptureChannel::Entry> lines() { return app_.capture().entries(); }

  // Declared before env_ because members are initialized in this order and env_ takes
  // folder_.path() in the constructor.
  TempFolder folder_;
  EnvPaths env_;
  TestApplicationServices app_;
};

TEST_F(ConfigurableObjectTest, FileIsInTheConfFolderOfItsEnvironment) {
  ConfigurableObject file(env_, "settings.yaml");
  EXPECT_EQ(file.configFile(), folder_.path() + "/conf/settings.yaml");
  // Before the first load the root is an empty node.
  EXPECT_TRUE(file.root().IsNull());
}

TEST_F(ConfigurableObjectTest, MissingFileIsAnEmptyRootSilently) {
  ConfigurableObject file(env_, "settings.yaml");
  // A file that isn't there counts as loaded, so callers can't tell it from an empty one by the
  // flag or the root; the log line tells them apart.
  EXPECT_TRUE(file.load());
  EXPECT_TRUE(file.root().IsNull());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConfigurableObjectTest, EmptyFileIsANullDocumentAndIsAnnounced) {
  std::string path = write("settings.yaml", "");
  ConfigurableObject file(env_, "settings.yaml");
  EXPECT_TRUE(file.load());
  EXPECT_TRUE(file.root().IsNull());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(agentLogText(lines()[0]), "Loading configuration file: " + path);
  EXPECT_EQ(lines()[0].priority, Poco::Message::PRIO_INFORMATION);
}

TEST_F(ConfigurableObjectTest, RootPathSelectsANestedNode) {
  write("filters.yaml", "agent:\n  filters:\n    classes: [a, b]\nother: 1\n");
  // The path is split at the slash: "agent" is entered first, then "filters", so the root is the
  // map that holds "classes" and the sibling key "other" is out of reach.
  ConfigurableObject file(env_, "filters.yaml", "agent/filters");
  EXPECT_TRUE(file.load());
  ASSERT_TRUE(file.root().IsMap());
  EXPECT_EQ(file.root()["classes"].size(), 2u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ConfigurableObjectTest, RootPathThatLeadsNowhereIsAnEmptyRootSilently) {
  write("filters.yaml", "agent:\n  filters: {}\n");
  // The four ways to lead nowhere: no first key, no second key, an empty step in the middle, and
  // an empty step from a leading slash. Slashes are therefore not collapsed or trimmed, and
  // "agent//filters" misses a node that "agent/filters" finds.
  for (const char* rootPath : {"missing", "agent/missing", "agent//filters", "/agent"}) {
    SCOPED_TRACE(rootPath);
    ConfigurableObject file(env_, "filters.yaml", rootPath);
    EXPECT_TRUE(file.load());
    EXPECT_TRUE(file.root().IsNull());
  }
  // Checked once after the loop, so it covers the four loads together: not even the loading line
  // is written when the path finds nothing.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConfigurableObjectTest, WalkingTheRootPathAddsNothingToTheDocument) {
  write("filters.yaml", "agent: {}\n");
  ConfigurableObject file(env_, "filters.yaml", "agent/missing");
  ASSERT_TRUE(file.load());
  ConfigurableObject whole(env_, "filters.yaml");
  ASSERT_TRUE(whole.load());
  EXPECT_EQ(whole.root()["agent"].size(), 0u);
}

// Each failure is one line that names the file and why, with the place in
// the file where there is one.
TEST_F(ConfigurableObjectTest, UnusableFilesFailWithOneErrorLineAndAnEmptyRoot) {
  struct Case {
    const char* what;
    std::string content;
    const char* rootPath;
    // Null where the wording of the reason is not compared; the start of the line and its priority
    // still are.
    const char* reason;
  };
  // The run of "[" is one byte short of 1 MiB, so it passes the default size limit and reaches the
  // nesting check, where the 65th bracket is the first one too many. In the last case "agent"
  // exists but is a scalar with nothing below it, which is a failure, unlike a key that is merely
  // absent.
  const Case cases[] = {
      {"syntax error", "a: [1, 2\nb: c: d\n", "", "line 2, column 2: end of sequence flow not found"},
      {"undefined alias", "a: *nowhere\n", "", "line 1, column 4: the referenced anchor is not defined"},
      // Refused before yaml-cpp builds anything: a megabyte of "[" took it
      // seconds and hundreds of megabytes.
      {"flow nesting beyond the limit", std::string(1024 * 1024 - 1, '['), "",
       "flow collections nest deeper than 64 levels at line 1, column 65"},
      // Block nesting is left to yaml-cpp, which stops at 500 levels; its
      // own message, "bad file", would send people to the file's rights.
      {"block nesting beyond the reader's limit",
       [] {
         // Each "- " opens one level and takes two columns, so the 500th dash stands at column 999
         // and the reported column 1000 comes right after it.
         std::string dashes;
         for (int i = 0; i < 600; ++i) dashes += "- ";
         return dashes + "x\n";
       }(),
       "", "collections nest too deep at line 1, column 1000: the YAML reader stops at 500 levels"},
      {"block maps nested beyond the reader's limit",
       [] {
         std::string keys;
         for (int i = 0; i < 600; ++i) keys += std::string(i, ' ') + "k:\n";
         return keys;
       }(),
       "", "collections nest too deep at line 499, column 501: the YAML reader stops at 500 levels"},
      {"root path through a scalar", "agent: 5\n", "agent/filters", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate capture for each case, so that exactly one entry can be expected whatever the
    // earlier cases logged.
    TestApplicationServices app(std::string("ConfigurableObjectFail") + c.what);
    std::string path = write("broken.yaml", c.content);
    ConfigurableObject file(env_, "broken.yaml", c.rootPath);
    EXPECT_FALSE(file.load());
    EXPECT_TRUE(file.root().IsNull());
    auto entries = app.capture().entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string line = agentLogText(entries[0]);
    const std::string lead = "Failed to load configuration file: " + path + " (";
    EXPECT_EQ(line.substr(0, lead.size()), lead);
    if (c.reason != nullptr) {
      EXPECT_EQ(line, lead + c.reason + ")");
    }
    EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
  }
}

TEST_F(ConfigurableObjectTest, FlowNestingIsCountedOutsideQuotesAndComments) {
  // Sixty-four levels opened and closed again: the deepest nesting that is still accepted.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  struct Case {
    std::string text;
    const char* problem;
  };
  // Columns count from 1 and name the bracket that goes too deep. "a: " takes three columns, so
  // the 65th bracket is at 68. After 64 brackets, "]" at 65 drops to level 63, and the brackets at
  // 68 and 69 reach 64 and 65. The apostrophe in "it's" opens no quoted text, so the brackets
  // behind those eight characters count, giving 8 + 65 = 73. An escaped quote does not end a
  // double-quoted text.
  const Case cases[] = {
      {"", ""},
      {deep, ""},
      {"a: " + std::string(65, '['), "flow collections nest deeper than 64 levels at line 1, column 68"},
      // Sixty-five braces and brackets, one line down.
      {"x: 1\n" + std::string(33, '{') + std::string(32, '['),
       "flow collections nest deeper than 64 levels at line 2, column 65"},
      // Closed collections give their levels back.
      {deep + "\n" + deep, ""},
      {std::string(64, '[') + "], [[", "flow collections nest deeper than 64 levels at line 1, column 69"},
      // Quoted texts, comments and plain texts hold no collections.
      {"a: '" + std::string(100, '[') + "'\n", ""},
      {"a: \"\\\"" + std::string(100, '{') + "\"\n", ""},
      {"a: \"two\n" + std::string(100, '[') + " lines\"\n", ""},
      {"# " + std::string(100, '[') + "\nb: 1 # " + std::string(100, '{') + "\n", ""},
      {"a: x" + std::string(100, '[') + "\n", ""},
      {"a: [x" + std::string(100, '[') + "]\n", ""},
      {"a: it's " + std::string(65, '[') + "\n",
       "flow collections nest deeper than 64 levels at line 1, column 73"},
  };
  // The check works on the text alone, without a file or a load, and an empty result means no
  // problem.
  for (const Case& c : cases) EXPECT_EQ(ConfigurableObject::nestingProblem(c.text), c.problem) << c.text;
}

// A file over the size limit is refused before it is parsed, with a line
// that says so; at the limit it is read. The limit follows its setting.
TEST_F(ConfigurableObjectTest, AFileOverTheSizeLimitIsRefusedUnread) {
  // Puts the default back even when an ASSERT leaves the test early; otherwise later tests would
  // load their files under a limit of 10 bytes.
  struct Restore {
    ~Restore() { ConfigurableObject::setMaxFileSize(ConfigurableObject::DEFAULT_MAX_FILE_SIZE); }
  } restore;
  EXPECT_EQ(ConfigurableObject::maxFileSize(), 1048576u);
  // One byte over 1 MiB, and a document no reader could parse: the refusal
  // comes before any parsing.
  const std::string over = "[" + std::string(1048576, 'x');
  struct Case {
    const char* what;
    uint64_t limit;
    std::string content;
    bool loads;
  };
  // The limit itself is still allowed: "a: 1234567" is 3 + 7 = 10 bytes and loads at a limit of
  // 10, while one more digit is refused. The last text has 1048579 bytes, over the default but
  // below 2097152.
  const Case cases[] = {
      {"one byte over the default", ConfigurableObject::DEFAULT_MAX_FILE_SIZE, over, false},
      {"at a limit set lower", 10, "a: 1234567", true},
      {"one byte over a limit set lower", 10, "a: 12345678", false},
      {"a limit set higher", 2 * 1048576, "a: " + std::string(1048576, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestApplicationServices app(std::string("ConfigurableObjectSize") + c.what);
    // Has to come before load(), which compares the file with the limit in force at that moment.
    ConfigurableObject::setMaxFileSize(c.limit);
    const std::string path = write("settings.yaml", c.content);
    ConfigurableObject file(env_, "settings.yaml");
    EXPECT_EQ(file.load(), c.loads);
    auto entries = app.capture().entries();
    ASSERT_EQ(entries.size(), 1u);
    if (c.loads) {
      EXPECT_EQ(agentLogText(entries[0]), "Loading configuration file: " + path);
      continue;
    }
    EXPECT_TRUE(file.root().IsNull());
    EXPECT_EQ(agentLogText(entries[0]), "Configuration file " + path + " is " +
                                            std::to_string(c.content.size()) + " bytes, over the limit of " +
                                            std::to_string(c.limit) +
                                            " bytes (kavrin.quenta.max.config.file.size); it is not read.");
    EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
  }
  // For the files read otherwise: the same line, or none within the limit
  // and for a missing file.
  ConfigurableObject::setMaxFileSize(10);
  const std::string big = write("big.proto", std::string(11, 'x'));
  EXPECT_EQ(
      ConfigurableObject::oversizeLine(big),
      "Configuration file " + big +
          " is 11 bytes, over the limit of 10 bytes (kavrin.quenta.max.config.file.size); it is not read.");
  // Exactly 10 bytes is within the limit, so there is no line to report.
  EXPECT_EQ(ConfigurableObject::oversizeLine(write("small.proto", std::string(10, 'x'))), "");
  EXPECT_EQ(ConfigurableObject::oversizeLine(folder_.path() + "/none.proto"), "");
}

TEST_F(ConfigurableObjectTest, OnlyPlainFilesAreRead) {
  // A folder, and a named pipe that nobody writes: opening the pipe for
  // reading would otherwise wait for a writer for ever.
  fs::create_directories(env_.config() / "folder.yaml");
  std::string pipe = (env_.config() / "pipe.yaml").string();
  // The pipe is made readable for its owner, so the refusal comes from its kind and not from its
  // permissions.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* name : {"folder.yaml", "pipe.yaml"}) {
    SCOPED_TRACE(name);
    ConfigurableObject file(env_, name);
    EXPECT_FALSE(file.load());
    EXPECT_TRUE(file.root().IsNull());
  }
  auto entries = lines();
  // Asserted, not just expected, because the next check indexes the second entry. The entries
  // follow the loop, so the folder's line is first and the pipe's second.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(agentLogText(entries[1]),
            "Failed to load configuration file: " + pipe + " (it is not a plain file)");
}

TEST_F(ConfigurableObjectTest, UnreadableFileFails) {
  // Permission bits don't stop root, so the load would succeed there and the expectations below
  // would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  std::string path = write("settings.yaml", "a: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ConfigurableObject file(env_, "settings.yaml");
  EXPECT_FALSE(file.load());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(agentLogText(lines()[0]),
            "Failed to load configuration file: " + path + " (it cannot be opened: Permission denied)");
}

TEST_F(ConfigurableObjectTest, LoadAgainReplacesTheRootAndCopiesShareTheDocument) {
  write("settings.yaml", "a: 1\n");
  ConfigurableObject file(env_, "settings.yaml");
  ASSERT_TRUE(file.load());
  // The copy takes over the loaded root without reading the file again.
  ConfigurableObject copy(file);
  EXPECT_EQ(copy.configFile(), file.configFile());
  EXPECT_EQ(copy.root()["a"].as<int>(), 1);
  // One parsed document behind both handles.
  file.root()["b"] = 2;
  EXPECT_EQ(copy.root()["b"].as<int>(), 2);

  // An unclosed sequence makes the second load fail. That empties the root of the object that
  // loads but must not touch the document the copy still holds.
  write("settings.yaml", "a: [");
  EXPECT_FALSE(file.load());
  EXPECT_TRUE(file.root().IsNull());
  EXPECT_EQ(copy.root()["a"].as<int>(), 1);
  // A failed load leaves the object usable: the next one reads the repaired file from scratch.
  write("settings.yaml", "a: 3\n");
  EXPECT_TRUE(file.load());
  EXPECT_EQ(file.root()["a"].as<int>(), 3);
}

TEST_F(ConfigurableObjectTest, UserLogChosenKeepsTheAgentLogQuiet) {
  write("settings.yaml", "a: 1\n");
  ConfigurableObject file(env_, "settings.yaml");
  file.useUserLog(true);
  // Keeps what the load may print out of the test's own output. The captured text is fetched only
  // to end the capture and is not compared.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(file.load());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines().empty());
  // The choice can be reversed on the same object. From here log() writes to the agent log again,
  // with Error and Info mapped to the matching Poco priorities.
  file.useUserLog(false);
  file.log(ConfigurableObject::Error, "E");
  file.log(ConfigurableObject::Info, "I");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].priority, Poco::Message::PRIO_ERROR);
  EXPECT_EQ(lines()[1].priority, Poco::Message::PRIO_INFORMATION);
}

}  // namespace
