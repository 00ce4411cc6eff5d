// A temporary folder the agent cannot use for its message files: not
// writable, missing, full, or with the process's predictable file names
// taken by files and links another local user planted. The agent still
// registers and sends its hits, says once on the console what is wrong with
// the folder, and never follows or writes what was planted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AgentInstallation.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "platform/TestFiles.h"
#include "protocol/messages/HitV5.pb.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Named: the integration sources are compiled as one unit.
namespace temporary_folder_test {

const char kIdentity[] =
    "token=t,application.name=folder-app,env.id=env-f,deployment.name=1.0,log.limit=-1,disable.boot.time="
    "true";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
const char kUnshareTool[] = "/usr/bin/unshare";
// fixtures.Outage throws this many hits and ends.
constexpr int kHits = 3;
// The names planted for the JVM's process id: numbers 1 to this.
constexpr int kPlanted = 40;

// The n of every fixtures.Outage hit the collector received, with how
// often.
std::map<int, int> outageHits(const TestCollector::Collector& collector) {
  std::map<int, int> seen;
  const std::string prefix = "outage hit ";
  for (const auto& request : collector.requests("/agent/hv5")) {
    const std::string text = request.bodyAs<HitV5::PHitV5>()
                                 .public_metadata()
                                 .hit_header()
                                 .exception_header()
                                 .exception_detail_message();
    if (text.rfind(prefix, 0) == 0) ++seen[std::stoi(text.substr(prefix.size()))];
  }
  return seen;
}

// Whether `argv` followed by "true" runs and succeeds here.
bool works(std::vector<std::string> argv, const std::map<std::string, std::string>& environment = {}) {
  argv.push_back("true");
  return runChild(argv, 60s, environment).exitCode == 0;
}

// How a JVM meets its folder: TMPDIR, and what runs before "java" on its
// command line.
struct FolderSetting {
  std::string tmpdir;
  std::vector<std::string> prefix;
  // Whether the JVM's first names are planted.
  bool planted = false;
  // Why the case cannot run here; empty when it can.
  std::string skip;
};

struct UnusableCase {
  const char* name;
  std::function<FolderSetting(const std::string& root)> set;
  // The system's reason the console names; empty for planted names, which
  // are passed over without a word.
  const char* reason;
};
void PrintTo(const UnusableCase& c, std::ostream* out) {
  *out << c.name;
}

// A folder the JVM may list and not write: the owner's write bit off. Root
// writes anyway, so it runs in a user namespace of its own, where it has
// no power over files outside it.
FolderSetting notWritable(const std::string& root) {
  FolderSetting setting;
  setting.tmpdir = root + "/locked";
  std::filesystem::create_directories(setting.tmpdir);
  ::chmod(setting.tmpdir.c_str(), 0500);
  if (::geteuid() == 0) {
    setting.prefix = {kUnshareTool, "-U"};
    if (!works(setting.prefix)) setting.skip = "unshare -U does not work here (user namespaces off)";
  }
  return setting;
}

// A file system with no space left, mounted over the folder in a mount
// namespace of the JVM's own: files can be made there, their bytes are
// refused.
FolderSetting full(const std::string& root) {
  FolderSetting setting;
  setting.tmpdir = root + "/full";
  std::filesystem::create_directories(setting.tmpdir);
  setting.prefix = {kUnshareTool,
                    "-Urm",
                    "sh",
                    "-c",
                    "mount -t tmpfs -o size=64k tmpfs \"$TMPDIR\" || exit 99; "
                    "head -c 1048576 /dev/zero > \"$TMPDIR/fill\" 2>/dev/null; exec \"$@\"",
                    "sh"};
  if (!works(setting.prefix, {{"TMPDIR", setting.tmpdir}}))
    setting.skip = "unshare -Urm cannot mount a tmpfs here (user namespaces off)";
  return setting;
}

// The shared folder with the JVM's first message file names taken, as any
// local user can take them for a likely process id: every other one a
// symbolic link to a file of theirs, the rest files (another user's when
// the test runs as root). The shell plants them for its own id, which the
// JVM keeps as it replaces the shell.
FolderSetting plantedNames(const std::string& root) {
  FolderSetting setting;
  setting.tmpdir = root + "/shared";
  std::filesystem::create_directories(setting.tmpdir);
  std::ofstream(setting.tmpdir + "/target") << "target";
  setting.planted = true;
  setting.prefix = {"/bin/sh", "-c",
                    "n=1; while [ $n -le " + std::to_string(kPlanted) +
                        " ]; do f=\"$TMPDIR/kavrin.quenta.$$.$n.msg\"; "
                        "if [ $((n % 2)) -eq 0 ]; then ln -s \"$TMPDIR/target\" \"$f\"; "
                        "else echo theirs > \"$f\"; [ \"$(id -u)\" -ne 0 ] || chown 65534:65534 \"$f\"; fi; "
                        "n=$((n + 1)); done; exec \"$@\"",
                    "sh"};
  return setting;
}

class UnusableTempFolder : public ::testing::TestWithParam<UnusableCase> {};

// The JVM throws three hits and ends: each reaches the collector, after the
// registration, and the console names the folder's fault once, with the
// system's reason.
TEST_P(UnusableTempFolder, TheAgentRegistersAndSendsAndNamesTheFault) {
  const UnusableCase& kind = GetParam();
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  const FolderSetting setting = kind.set(install.dir.path());
  if (!setting.skip.empty()) GTEST_SKIP() << setting.skip;
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  std::map<std::string, std::string> environment = install.environment();
  environment["TMPDIR"] = setting.tmpdir;
  std::vector<std::string> argv = setting.prefix;
  argv.push_back(javaHome() + "/bin/java");
  for (const std::string& arg :
       JvmArgs("fixtures.Outage")
           .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + kIdentity)
           .args({"-", "100", std::to_string(kHits)})
           .build())
    argv.push_back(arg);
  const ChildResult run = runChild(argv, 300s, environment);
  const std::string log = install.agentLog();
  const std::string console = run.out + run.err;
  SCOPED_TRACE("JVM:\n" + console + "\nagent log:\n" + log);
  ::chmod(setting.tmpdir.c_str(), 0700);

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  EXPECT_EQ(collector.requests("/agent/ra").size(), 1u);
  EXPECT_EQ(outageHits(collector), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(collector.undecodableCount(), 0u);
  EXPECT_THAT(console, Not(HasSubstr("not delivered")));
  const std::string fault = "Cannot write message files in the temporary folder ";
  if (*kind.reason != '\0') {
    const std::string told = fault + setting.tmpdir + ": " + kind.reason + ".";
    EXPECT_EQ(countOf(console, told), 1u);
    EXPECT_EQ(countOf(console, fault), 1u);
    EXPECT_THAT(log, HasSubstr("ComMessage: " + told));
  } else {
    EXPECT_THAT(console + log, Not(HasSubstr(fault)));
  }

  // Only what was planted is left of the JVM's names, as it was planted:
  // no link followed, no file written. A file of the test's own user
  // passes for one an earlier process of the id left, which the agent may
  // remove; another user's stays.
  const std::string planted = setting.tmpdir + "/kavrin.quenta." + std::to_string(run.pid) + ".";
  size_t plantedLeft = 0;
  for (int n = 1; n <= kPlanted && setting.planted; ++n) {
    const std::string name = planted + std::to_string(n) + ".msg";
    SCOPED_TRACE(name);
    if (n % 2 == 0) {
      EXPECT_TRUE(std::filesystem::is_symlink(name));
    } else if (::geteuid() == 0 || std::filesystem::exists(name)) {
      EXPECT_EQ(readWholeFile(name), "theirs\n");
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(name))) ++plantedLeft;
  }
  if (setting.planted) EXPECT_EQ(readWholeFile(setting.tmpdir + "/target"), "target");
  EXPECT_EQ(messageFilesOf(run.pid, setting.tmpdir).size(), plantedLeft);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableTempFolder,
                         ::testing::Values(UnusableCase{"NotWritable", &notWritable, "Permission denied"},
                                           UnusableCase{"Missing",
                                                        [](const std::string& root) {
                                                          FolderSetting setting;
                                                          setting.tmpdir = root + "/absent";
                                                          return setting;
                                                        },
                                                        "No such file or directory"},
                                           UnusableCase{"Full", &full, "No space left on device"},
                                           UnusableCase{"PlantedNames", &plantedNames, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// When hits are lost at the exit all the same (here a registration the
// collector holds past the grace time), the exit line names the folder's
// fault beside the registration that never came.
TEST(UnusableTempFolderExit, TheExitLineNamesTheFolder) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  collector.setDelay("/agent/ra", 10min);
  std::map<std::string, std::string> environment = install.environment();
  const std::string folder = install.dir.path() + "/absent";
  environment["TMPDIR"] = folder;
  const ChildResult run = runJava(JvmArgs("fixtures.Outage")
                                      .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," +
                                                                   kIdentity + ",shutdown.gracetime=1")
                                      .args({"-", "100", std::to_string(kHits)}),
                                  environment, 300s);
  SCOPED_TRACE("JVM:\n" + run.out + run.err + "\nagent log:\n" + install.agentLog());
  collector.setDelay("/agent/ra", 0ms);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(outageHits(collector).empty());
  // The line, with the exit's wait as measured between its two parts.
  const std::string head =
      "3 hits were not delivered: the JVM exited before the collector accepted the agent's registration. The "
      "exit waited ";
  const std::string tail =
      " s for the collector (shutdown.gracetime=1) and cancelled the transfer under way. "
      "Message files could not be written in the temporary folder " +
      folder + ": No such file or directory; requests were kept in memory.";
  const std::string output = run.err + run.out;
  const std::string::size_type at = output.find(head);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string::size_type end = output.find(tail, at);
  ASSERT_NE(end, std::string::npos) << output;
  EXPECT_EQ(output.find('\n', at), end + tail.size()) << "one line";
  EXPECT_EQ(collector.undecodableCount(), 0u);
}

}  // namespace temporary_folder_test
