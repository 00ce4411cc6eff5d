// What a JVM that ended without its own clean-up (kill -9) leaves in the
// folders it shares with other JVMs, and what the next JVM does with it:
// the hits go to the collector they were for, the rest goes; and the files
// of a JVM that still runs are never touched, even when its process id
// means nothing here (a JVM in another pid namespace sharing the temporary
// folder, as containers do).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"
#include "ChildProcess.h"
#include "JavaLauncher.h"
#include "JvmArgs.h"
#include "WaitUntil.h"
#include "platform/TestFiles.h"
#include "protocol/messages/HitV5.pb.h"
#include "support/EndedProcess.h"
#include "tools/collector/Collector.h"

using namespace ostrel_test;
using namespace std::chrono_literals;

// Named: the integration sources are compiled as one unit.
namespace ended_processes_test {

const char kIdentity[] = "token=test-token,application.name=killed-app,env.id=env-1,deployment.name=1.0";
const char kFilters[] = "filter-type: user\npackages:\n  - fixtures\n";
const char kHitPrefix[] = "outage hit ";
// fixtures.Outage throws this many hits, then waits to be told it is done.
constexpr int kThrows = 30;
// The hits in files a killed JVM leaves at the least.
constexpr int kKept = 10;

// The n of an Outage hit, or -1.
int outageHit(const HitV5::PHitV5& hit) {
  const std::string& text = hit.public_metadata().hit_header().exception_header().exception_detail_message();
  return text.rfind(kHitPrefix, 0) == 0 ? std::stoi(text.substr(sizeof kHitPrefix - 1)) : -1;
}

// The n of every Outage hit the collector received (of the JVM with
// process id `pid` only, unless 0), with how often.
std::map<int, int> received(const TestCollector::Collector& collector, long pid = 0) {
  std::map<int, int> seen;
  for (const auto& request : collector.requests("/agent/hv5")) {
    const HitV5::PHitV5 hit = request.bodyAs<HitV5::PHitV5>();
    const int n = outageHit(hit);
    if (n >= 0 && (pid == 0 || hit.public_metadata().identifiers().agent_pid() == pid)) ++seen[n];
  }
  return seen;
}

std::string lockOf(const std::string& folder, long pid) {
  return folder + "/kavrin.quenta." + std::to_string(pid) + ".lock";
}

// The process id whose message lock is in the folder, other than `not`; 0
// when there is none.
long lockedPid(const std::string& folder, long not_ = 0) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = "kavrin.quenta.";
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 6 ||
        name.compare(name.size() - 5, 5, ".lock") != 0)
      continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(digits);
    if (pid != not_) return pid;
  }
  return 0;
}

// The files of `pid`'s hits that its lock says are kept to be sent, with
// the n of each hit: what a killed JVM leaves for the next one.
std::map<std::string, int> retainedHits(const std::string& folder, long pid) {
  std::map<std::string, int> hits;
  std::istringstream lines(readWholeFile(lockOf(folder, pid)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string instance, kind, inode, path, name;
    if (!(fields >> instance >> kind >> inode >> path >> name) || kind != "retained" || path != "/agent/hv5")
      continue;
    HitV5::PHitV5 hit;
    std::ifstream in(folder + "/" + name, std::ios::binary);
    if (in && hit.ParseFromIstream(&in) && outageHit(hit) >= 0) hits[name] = outageHit(hit);
  }
  return hits;
}

// name -> inode of the message files of `pid` in the folder.
std::map<std::string, unsigned long long> filesOf(const std::string& folder, long pid) {
  std::map<std::string, unsigned long long> files;
  for (const std::string& path : messageFilesOf(static_cast<int>(pid), folder)) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
      files[std::filesystem::path(path).filename().string()] = info.st_ino;
  }
  return files;
}

// What a JVM killed while its collector was silent left behind.
struct KilledJvm {
  long pid = 0;
  ChildResult run;
  std::string lockAtKill;
  // The hits the collector had before the kill, by n, with how often.
  std::map<int, int> before;
  // Its files of hits its lock says are kept to be sent, with their n.
  std::map<std::string, int> left;
  // name -> inode of each of them.
  std::map<std::string, unsigned long long> inodes;
};

class EndedProcesses : public ::testing::Test {
 protected:
  // fixtures.Outage with its marker folder `markers` (created), throwing
  // `throws` hits 100 ms apart, hits and statistics sent every second.
  JvmArgs outage(const AgentInstallation& install, const TestCollector::Collector& collector,
                 const std::string& markers, int throws, const std::string& identity = kIdentity) {
    std::filesystem::create_directories(markers);
    return std::move(JvmArgs("fixtures.Outage")
                         .agent(install.loader(), "collector.url=" + collector.baseUrl() + "," + identity +
                                                      ",stats.interval=1,log.limit=-1")
                         .args({markers, "100", std::to_string(throws)}));
  }
  std::string classFolder(const AgentInstallation& install, long pid) const {
    return install.home + "/.kavrin/cache/classes/" + std::to_string(pid);
  }

  // Runs fixtures.Outage against `collector`, which stops answering after
  // its first hit, and kills it once a good part of its hits wait in files
  // (those it holds in memory die with it).
  KilledJvm killWithHitsInFiles(const AgentInstallation& install, TestCollector::Collector& collector) {
    const std::string folder = install.dir.path();
    KilledJvm killed;
    std::thread killer([&] {
      if (!collector.waitFor("/agent/hv5", 1, 180s)) return;
      collector.neverAnswer(true);
      killed.pid = lockedPid(folder);
      waitUntil([&] { return retainedHits(folder, killed.pid).size() >= static_cast<size_t>(kKept); }, 180s);
      killed.lockAtKill = readWholeFile(lockOf(folder, killed.pid));
      killed.before = received(collector);
      if (killed.pid > 0) ::kill(static_cast<pid_t>(killed.pid), SIGKILL);
    });
    killed.run = runJava(outage(install, collector, folder + "/first", kThrows), install.environment(),
                         std::chrono::seconds(300));
    killer.join();
    killed.left = retainedHits(folder, killed.pid);
    const std::map<std::string, unsigned long long> files = filesOf(folder, killed.pid);
    for (const auto& [name, n] : killed.left) {
      auto file = files.find(name);
      if (file != files.end()) killed.inodes[name] = file->second;
    }
    return killed;
  }

  // Each hit the killed JVM left arrived again after the kill: a hit the
  // silent collector read but never answered is sent again, as the agent
  // cannot know it arrived.
  static bool allArrived(const KilledJvm& killed, const TestCollector::Collector& collector) {
    const std::map<int, int> now = received(collector, killed.pid);
    for (const auto& [name, n] : killed.left) {
      auto got = now.find(n);
      auto had = killed.before.find(n);
      if (got == now.end() || got->second <= (had == killed.before.end() ? 0 : had->second)) return false;
    }
    return true;
  }

  // A JVM of the killed one's collector and account throws one hit of its
  // own and ends once every hit the killed one left arrived.
  ChildResult startAgain(const AgentInstallation& install, const TestCollector::Collector& collector,
                         const KilledJvm& killed) {
    const std::string folder = install.dir.path();
    std::thread done([&] {
      waitUntil([&] { return allArrived(killed, collector); }, 180s);
      std::ofstream(folder + "/second/done");
    });
    const ChildResult second = runJava(outage(install, collector, folder + "/second", 1),
                                       install.environment(), std::chrono::seconds(300));
    done.join();
    return second;
  }
};

// A JVM is killed while its collector does not answer: its hits wait in
// message files. The next JVM of the same collector sends them once it has
// registered, and removes what else the killed JVM left (its lock, its
// class folder).
TEST_F(EndedProcesses, TheHitsOfAJvmKilledWhileItsCollectorWasSilentArriveWithTheNextStart) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  const std::string folder = install.dir.path();

  const KilledJvm killed = killWithHitsInFiles(install, collector);
  const std::string firstLog = install.agentLog();
  SCOPED_TRACE("first JVM:\n" + killed.run.out + killed.run.err + "\nits lock at the kill:\n" +
               killed.lockAtKill + "\nagent logs:\n" + firstLog);
  ASSERT_NE(killed.pid, 0) << "the first JVM took no hit";
  ASSERT_EQ(killed.run.signal, SIGKILL) << killed.run.err;
  ASSERT_FALSE(killed.run.timedOut);
  ASSERT_GE(killed.left.size(), static_cast<size_t>(kKept)) << "the first JVM left too few hits to send";
  EXPECT_TRUE(std::filesystem::exists(classFolder(install, killed.pid)));
  collector.neverAnswer(false);

  const ChildResult second = startAgain(install, collector, killed);
  const std::string log = install.agentLog();
  SCOPED_TRACE("second JVM:\n" + second.out + second.err + "\nagent logs:\n" + log);
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(hasLine(second.out, "OUT done"));

  // Every hit the first JVM left behind arrived with the second, as the
  // first took it (its own process id in it).
  EXPECT_TRUE(allArrived(killed, collector)) << "a hit the first JVM left never arrived";
  EXPECT_EQ(collector.undecodableCount(), 0u);
  EXPECT_THAT(log, ::testing::HasSubstr("SharedFolders: sending again " + std::to_string(killed.left.size()) +
                                        " hits of ended processes"));
  EXPECT_TRUE(filesOf(folder, killed.pid).empty());
  EXPECT_FALSE(std::filesystem::exists(lockOf(folder, killed.pid)));
  EXPECT_FALSE(std::filesystem::exists(classFolder(install, killed.pid)));
  EXPECT_THAT(log, ::testing::HasSubstr("SharedFolders: removed 1 class folders of processes that ended"));
}

// Hosts report under several tokens or to several collectors. JVMs of
// another token and of another collector start after the kill, each a
// short JVM that throws one hit and ends: they leave the killed JVM's hits
// (and the lock lines naming them) for its own collector and account,
// saying so in their agent logs, and the next start of that identity sends
// every one.
TEST_F(EndedProcesses, AnotherIdentityLeavesAKilledJvmsHitsForTheNextStartOfItsOwn) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  TestCollector::Collector otherCollector;
  otherCollector.start(TestCollector::Collector::Options());
  const std::string folder = install.dir.path();

  const KilledJvm killed = killWithHitsInFiles(install, collector);
  SCOPED_TRACE("first JVM:\n" + killed.run.out + killed.run.err + "\nits lock at the kill:\n" +
               killed.lockAtKill + "\nagent logs:\n" + install.agentLog());
  ASSERT_NE(killed.pid, 0) << "the first JVM took no hit";
  ASSERT_EQ(killed.run.signal, SIGKILL) << killed.run.err;
  ASSERT_GE(killed.left.size(), static_cast<size_t>(kKept)) << "the first JVM left too few hits to send";
  ASSERT_EQ(killed.inodes.size(), killed.left.size());
  collector.neverAnswer(false);

  struct Neighbour {
    const char* name;
    const TestCollector::Collector* collector;
    std::string identity;
  };
  const Neighbour neighbours[] = {
      {"another token", &collector,
       "token=other-token,application.name=killed-app,env.id=env-1,deployment.name=1.0"},
      {"another collector", &otherCollector, kIdentity},
  };
  for (const Neighbour& neighbour : neighbours) {
    const ChildResult run =
        runJava(JvmArgs("fixtures.Outage")
                    .agent(install.loader(), "collector.url=" + neighbour.collector->baseUrl() + "," +
                                                 neighbour.identity +
                                                 ",log.limit=-1,disable.boot.time=true,shutdown.gracetime=30")
                    .args({"-", "0", "1"}),
                install.environment(), std::chrono::seconds(300));
    const std::string log = readWholeFile(install.logsDir() + "/agent." + std::to_string(run.pid) + ".log");
    SCOPED_TRACE(std::string(neighbour.name) + ":\n" + run.out + run.err + "\nits agent log:\n" + log);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(received(*neighbour.collector, run.pid), (std::map<int, int>{{0, 1}}));
    EXPECT_THAT(log,
                ::testing::HasSubstr("SharedFolders: left " + std::to_string(killed.left.size()) +
                                     " unsent hits of ended processes for another collector or account"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("that cannot be sent")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("sending again")));
    // Every hit the killed JVM left is there as it was, and its lock still
    // names it.
    EXPECT_EQ(retainedHits(folder, killed.pid), killed.left);
    const std::map<std::string, unsigned long long> files = filesOf(folder, killed.pid);
    for (const auto& [name, inode] : killed.inodes) {
      auto file = files.find(name);
      EXPECT_TRUE(file != files.end() && file->second == inode) << name;
    }
  }
  EXPECT_TRUE(received(otherCollector, killed.pid).empty());

  const ChildResult own = startAgain(install, collector, killed);
  const std::string log = install.agentLog();
  SCOPED_TRACE("the next start of the killed JVM's identity:\n" + own.out + own.err + "\nagent logs:\n" +
               log);
  ASSERT_FALSE(own.timedOut);
  EXPECT_EQ(own.exitCode, 0);
  EXPECT_TRUE(allArrived(killed, collector)) << "a hit the killed JVM left never arrived";
  EXPECT_THAT(log, ::testing::HasSubstr("SharedFolders: sending again " + std::to_string(killed.left.size()) +
                                        " hits of ended processes"));
  EXPECT_TRUE(filesOf(folder, killed.pid).empty());
  EXPECT_FALSE(std::filesystem::exists(lockOf(folder, killed.pid)));
  EXPECT_EQ(collector.undecodableCount(), 0u);
  EXPECT_EQ(otherCollector.undecodableCount(), 0u);
}

// A JVM of the killed one's collector and account that holds no hit of its
// own ends before the collector accepts its registration; the acceptance
// comes while VM death lets the last requests go, past the point where it
// sends hits. That JVM takes nothing over, since what it took would be
// removed unsent with its own files: the killed JVM's hits stay in their
// files, named by its lock, and the next start sends every one.
TEST_F(EndedProcesses, AnAcceptanceDuringTheExitOfAJvmWithoutHitsLeavesTheKilledJvmsHits) {
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  TestCollector::Collector collector;
  collector.start(TestCollector::Collector::Options());
  const std::string folder = install.dir.path();

  const KilledJvm killed = killWithHitsInFiles(install, collector);
  SCOPED_TRACE("first JVM:\n" + killed.run.out + killed.run.err + "\nits lock at the kill:\n" +
               killed.lockAtKill + "\nagent logs:\n" + install.agentLog());
  ASSERT_NE(killed.pid, 0) << "the first JVM took no hit";
  ASSERT_EQ(killed.run.signal, SIGKILL) << killed.run.err;
  ASSERT_GE(killed.left.size(), static_cast<size_t>(kKept)) << "the first JVM left too few hits to send";
  collector.neverAnswer(false);

  // The registration's reply is held; the JVM is told to end once the
  // registration arrived, and the reply goes out once its exit began (the
  // killed JVM's log has no such line).
  collector.setDelay("/agent/ra", 600s);
  const std::string markers = folder + "/short";
  std::filesystem::create_directories(markers);
  // The killed JVM registered too.
  const size_t registrations = collector.requests("/agent/ra").size();
  std::thread steps([&] {
    if (collector.waitFor("/agent/ra", registrations + 1, 180s)) std::ofstream(markers + "/done");
    waitUntil([&] { return install.agentLog().find("VM death started") != std::string::npos; }, 180s);
    collector.setDelay("/agent/ra", 0ms);
  });
  // The exit waits for the reply within the grace time.
  const ChildResult run =
      runJava(outage(install, collector, markers, 0, std::string(kIdentity) + ",shutdown.gracetime=30"),
              install.environment(), std::chrono::seconds(300));
  steps.join();
  const std::string log = readWholeFile(install.logsDir() + "/agent." + std::to_string(run.pid) + ".log");
  SCOPED_TRACE("the JVM without hits:\n" + run.out + run.err + "\nits agent log:\n" + log);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(hasLine(run.out, "OUT done"));
  // Accepted during its exit, not before.
  ASSERT_THAT(log, ::testing::HasSubstr("Agent is registered"));
  EXPECT_LT(log.find("VM death started"), log.find("Agent is registered"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("sending again")));
  ASSERT_EQ(retainedHits(folder, killed.pid), killed.left);

  const ChildResult own = startAgain(install, collector, killed);
  const std::string logs = install.agentLog();
  SCOPED_TRACE("the next start:\n" + own.out + own.err + "\nagent logs:\n" + logs);
  ASSERT_FALSE(own.timedOut);
  EXPECT_TRUE(allArrived(killed, collector)) << "a hit the killed JVM left never arrived";
  EXPECT_THAT(logs, ::testing::HasSubstr("SharedFolders: sending again " +
                                         std::to_string(killed.left.size()) + " hits of ended processes"));
  EXPECT_TRUE(filesOf(folder, killed.pid).empty());
}

const char kUnshare[] = "/usr/bin/unshare";

// unshare(1) with a user namespace (no privilege needed where the kernel
// allows it): the JVM in a pid namespace of its own, its /proc its own.
bool pidNamespacesAvailable() {
  if (!std::filesystem::exists(kUnshare)) return false;
  const ChildResult probe = runChild({kUnshare, "-Urpfm", "--mount-proc", "true"}, 60s);
  return probe.exitCode == 0;
}

// A JVM in another pid namespace that shares the temporary folder and the
// user environment (containers with a shared volume): its process id names
// no process here, yet another JVM's start leaves all its files alone; the
// JVM's lock says it runs.
TEST_F(EndedProcesses, TheFilesOfAJvmInAnotherPidNamespaceAreLeftAlone) {
  if (!pidNamespacesAvailable()) GTEST_SKIP() << "unshare -Urpfm does not work here (user namespaces off)";
  AgentInstallation install(true, {{"filters.yaml", kFilters}});
  TestCollector::Collector silent;
  silent.start(TestCollector::Collector::Options());
  const std::string folder = install.dir.path();
  // Its id in its namespace: one that runs no process here.
  const long elsewhere = endedProcessId();

  ChildResult other;
  std::thread otherRun([&] {
    std::vector<std::string> argv = {
        kUnshare, "-Urpfm", "--mount-proc", "sh", "-c",
        // The JVM is the shell's next child.
        "echo " + std::to_string(elsewhere - 1) + " > /proc/sys/kernel/ns_last_pid && \"$@\"; exit $?", "sh",
        javaHome() + "/bin/java"};
    for (const std::string& arg : outage(install, silent, folder + "/other", kThrows).build())
      argv.push_back(arg);
    other = runChild(argv, std::chrono::seconds(300), install.environment());
  });
  // It took its hits and keeps them in files: its collector stopped
  // answering after the first.
  ASSERT_TRUE(silent.waitFor("/agent/hv5", 1, 180s));
  silent.neverAnswer(true);
  const bool kept = waitUntil([&] { return retainedHits(folder, elsewhere).size() >= 5; }, 180s);
  const std::string lockBefore = readWholeFile(lockOf(folder, elsewhere));

  // Another JVM starts, with a collector of its own, and sends a hit: it
  // has looked at the folders by then.
  TestCollector::Collector live;
  live.start(TestCollector::Collector::Options());
  std::thread done([&] {
    waitUntil([&] { return !received(live).empty(); }, 180s);
    std::ofstream(folder + "/second/done");
  });
  const ChildResult second = runJava(outage(install, live, folder + "/second", kThrows),
                                     install.environment(), std::chrono::seconds(300));
  done.join();
  const std::string log = install.agentLog();

  // The first JVM ends as usual.
  const bool classFolderKept = std::filesystem::exists(classFolder(install, elsewhere));
  const std::string lockAfter = readWholeFile(lockOf(folder, elsewhere));
  std::ofstream(folder + "/other/done");
  silent.neverAnswer(false);
  otherRun.join();
  SCOPED_TRACE("JVM elsewhere:\n" + other.out + other.err + "\nsecond JVM:\n" + second.out + second.err +
               "\nagent logs:\n" + log);
  ASSERT_TRUE(kept) << "the JVM elsewhere kept no hit in a file";
  ASSERT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_FALSE(received(live).empty());
  // The JVM elsewhere still sends, drops and writes its own files while it
  // runs, so they are not compared one by one: the second JVM took none of
  // them (its collector got no hit of that JVM; taking one over or removing
  // it is a line of its log, looked for below).
  EXPECT_TRUE(received(live, elsewhere).empty());
  EXPECT_EQ(lockAfter.substr(0, lockBefore.size()), lockBefore);
  EXPECT_TRUE(classFolderKept);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("of ended processes")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("of processes that ended")));
  // Its own end removed them.
  EXPECT_FALSE(other.timedOut);
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_TRUE(filesOf(folder, elsewhere).empty());
  EXPECT_FALSE(std::filesystem::exists(lockOf(folder, elsewhere)));
  EXPECT_FALSE(std::filesystem::exists(classFolder(install, elsewhere)));
}

}  // namespace ended_processes_test
