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
  ConfigurableObjectTest() : env_("user", folder_.path(), true), app_("ConfigurableObjectTest") {
    fs::create_directories(env_.config());
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (env_.config() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::vector<CaptureChannel::Entry> lines() { return app_.capture().entries(); }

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
  ConfigurableObject file(env_, "filters.yaml", "agent/filters");
  EXPECT_TRUE(file.load());
  ASSERT_TRUE(file.root().IsMap());
  EXPECT_EQ(file.root()["classes"].size(), 2u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ConfigurableObjectTest, RootPathThatLeadsNowhereIsAnEmptyRootSilently) {
  write("filters.yaml", "agent:\n  filters: {}\n");
  for (const char* rootPath : {"missing", "agent/missing", "agent//filters", "/agent"}) {
    SCOPED_TRACE(rootPath);
    ConfigurableObject file(env_, "filters.yaml", rootPath);
    EXPECT_TRUE(file.load());
    EXPECT_TRUE(file.root().IsNull());
  }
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

TEST_F(ConfigurableObjectTest, UnusableFilesFailWithOneErrorLineAndAnEmptyRoot) {
  struct Case {
    const char* what;
    const char* content;
    const char* rootPath;
  };
  const Case cases[] = {
      {"syntax error", "a: [1, 2\nb: c: d\n", ""},
      {"undefined alias", "a: *nowhere\n", ""},
      {"nesting beyond the reader's limit", nullptr, ""},
      {"root path through a scalar", "agent: 5\n", "agent/filters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestApplicationServices app(std::string("ConfigurableObjectFail") + c.what);
    std::string path = write("broken.yaml", c.content ? c.content : std::string(100000, '['));
    ConfigurableObject file(env_, "broken.yaml", c.rootPath);
    EXPECT_FALSE(file.load());
    EXPECT_TRUE(file.root().IsNull());
    auto entries = app.capture().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(agentLogText(entries[0]), "Failed to load configuration file: " + path);
    EXPECT_EQ(entries[0].priority, Poco::Message::PRIO_ERROR);
  }
}

TEST_F(ConfigurableObjectTest, OnlyPlainFilesAreRead) {
  // A folder, and a named pipe that nobody writes: opening the pipe for
  // reading would otherwise wait for a writer for ever.
  fs::create_directories(env_.config() / "folder.yaml");
  std::string pipe = (env_.config() / "pipe.yaml").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* name : {"folder.yaml", "pipe.yaml"}) {
    SCOPED_TRACE(name);
    ConfigurableObject file(env_, name);
    EXPECT_FALSE(file.load());
    EXPECT_TRUE(file.root().IsNull());
  }
  auto entries = lines();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(agentLogText(entries[1]), "Failed to load configuration file: " + pipe);
}

TEST_F(ConfigurableObjectTest, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  std::string path = write("settings.yaml", "a: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ConfigurableObject file(env_, "settings.yaml");
  EXPECT_FALSE(file.load());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(agentLogText(lines()[0]), "Failed to load configuration file: " + path);
}

TEST_F(ConfigurableObjectTest, LoadAgainReplacesTheRootAndCopiesShareTheDocument) {
  write("settings.yaml", "a: 1\n");
  ConfigurableObject file(env_, "settings.yaml");
  ASSERT_TRUE(file.load());
  ConfigurableObject copy(file);
  EXPECT_EQ(copy.configFile(), file.configFile());
  EXPECT_EQ(copy.root()["a"].as<int>(), 1);
  // One parsed document behind both handles.
  file.root()["b"] = 2;
  EXPECT_EQ(copy.root()["b"].as<int>(), 2);

  write("settings.yaml", "a: [");
  EXPECT_FALSE(file.load());
  EXPECT_TRUE(file.root().IsNull());
  EXPECT_EQ(copy.root()["a"].as<int>(), 1);
  write("settings.yaml", "a: 3\n");
  EXPECT_TRUE(file.load());
  EXPECT_EQ(file.root()["a"].as<int>(), 3);
}

TEST_F(ConfigurableObjectTest, UserLogChosenKeepsTheAgentLogQuiet) {
  write("settings.yaml", "a: 1\n");
  ConfigurableObject file(env_, "settings.yaml");
  file.useUserLog(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(file.load());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines().empty());
  file.useUserLog(false);
  file.log(ConfigurableObject::Error, "E");
  file.log(ConfigurableObject::Info, "I");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].priority, Poco::Message::PRIO_ERROR);
  EXPECT_EQ(lines()[1].priority, Poco::Message::PRIO_INFORMATION);
}

}  // namespace
