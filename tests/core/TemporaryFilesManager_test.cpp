// The agent's temporary files: what each policy removes at VM death, folders
// with their contents, paths already gone, refused policies, failures, and
// symbolic links removed without being followed.
#include "core/TemporaryFilesManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "platform/LogCapture.h"
#include "platform/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class TemporaryFilesFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = freshTestFolder("tfm_test"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name, const std::string& text = "x") {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }
  std::vector<std::string> lines() { return agentLogTexts(services_.capture()); }

  TestApplicationServices services_{"TfmTest"};
  fs::path dir_;
};

}  // namespace

TEST_F(TemporaryFilesFixture, EachPolicyIsRemovedOnlyWhenItsConditionHolds) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "never registered");
    std::vector<std::string> events;
    const std::string always = file("always.bin");
    const std::string log = file("agent.log");
    const std::string rotated = file("agent.log.0");
    TemporaryFilesManager manager([&] { return registered; },
                                  [&] {
                                    // Closed while the log file is still there.
                                    events.push_back(fs::exists(log) ? "closed before" : "closed after");
                                  });
    manager.addFile(DeletePolicies::Always, always);
    manager.addFile(DeletePolicies::IfRegistered, log);
    manager.addFile(DeletePolicies::IfRegistered, rotated);
    manager.performRemoval();
    EXPECT_FALSE(fs::exists(always));
    EXPECT_EQ(fs::exists(log), !registered);
    EXPECT_EQ(fs::exists(rotated), !registered);
    EXPECT_EQ(events, registered ? std::vector<std::string>{"closed before"} : std::vector<std::string>{});
  }
}

TEST_F(TemporaryFilesFixture, AFolderGoesWithItsContentsAndAGonePathIsSilent) {
  const std::string folder = (dir_ / "classes" / "4242").string();
  file("classes/4242/a/B.class");
  file("classes/4242/a/b/C.class");
  fs::create_directories(fs::path(folder) / "empty");
  const std::string gone = (dir_ / "never-made").string();
  TemporaryFilesManager manager([] { return false; }, [] {});
  manager.addFile(DeletePolicies::Always, folder);
  manager.addFile(DeletePolicies::Always, gone);
  manager.addFile(DeletePolicies::Always, folder);  // twice: the second finds nothing
  manager.performRemoval();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir_ / "classes"));
  EXPECT_EQ(lines(), std::vector<std::string>{"TFM: removed " + folder});
  // The queue was emptied by its pass.
  EXPECT_TRUE(manager.pending(DeletePolicies::Always).empty());
  manager.performRemoval();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(TemporaryFilesFixture, AnUnknownPolicyIsRefusedAndRegistersNothing) {
  TemporaryFilesManager manager([] { return true; }, [] {});
  const std::string kept = file("kept.bin");
  for (int policy : {DeletePolicies::COUNT, -1, 7}) manager.addFile(policy, kept);
  EXPECT_EQ(lines(), std::vector<std::string>(3, "TFM:AF method was called with invalid value"));
  EXPECT_TRUE(manager.pending(DeletePolicies::Always).empty());
  EXPECT_TRUE(manager.pending(DeletePolicies::IfRegistered).empty());
  manager.performRemoval();
  EXPECT_TRUE(fs::exists(kept));
}

// Links are removed as links: neither a link at the registered path nor one
// inside a registered folder leads the removal to what it points to.
TEST_F(TemporaryFilesFixture, LinksAreRemovedNeverFollowed) {
  const std::string outside = file("outside/keep.txt");
  const fs::path folder = dir_ / "tmp";
  fs::create_directories(folder);
  fs::create_directory_symlink(dir_ / "outside", folder / "to-outside-folder");
  fs::create_symlink(outside, folder / "to-outside-file");
  const fs::path linkAtPath = dir_ / "registered-link";
  fs::create_directory_symlink(dir_ / "outside", linkAtPath);
  TemporaryFilesManager manager([] { return false; }, [] {});
  manager.addFile(DeletePolicies::Always, folder.string());
  manager.addFile(DeletePolicies::Always, linkAtPath.string());
  manager.performRemoval();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkAtPath)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(lines(), (std::vector<std::string>{"TFM: removed " + folder.string(),
                                               "TFM: removed " + linkAtPath.string()}));
}

// A path that cannot be removed is reported with the system's reason, and
// the pass goes on with the next one. (A file of /proc refuses removal even
// to root, which folder permissions would not.)
TEST_F(TemporaryFilesFixture, AFailureIsReportedAndThePassGoesOn) {
  const std::string refused = "/proc/self/status";
  const std::string next = file("next.bin");
  TemporaryFilesManager manager([] { return false; }, [] {});
  manager.addFile(DeletePolicies::Always, refused);
  manager.addFile(DeletePolicies::Always, next);
  manager.performRemoval();
  EXPECT_FALSE(fs::exists(next));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"TFM: Failed to remove file " + refused + ": Operation not permitted",
                                      "TFM: removed " + next}));
}
