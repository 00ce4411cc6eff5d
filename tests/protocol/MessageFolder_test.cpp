// The message files of the processes sharing the temporary folder: what a
// later process does with the files of one that ended, and that it never
// touches those of one that runs.
#include "protocol/MessageFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Agent.pb.h"
#include "support/EndedProcess.h"
#include "support/ProcessLockHolder.h"

namespace fs = std::filesystem;

namespace {

const char kIdentity[] = "3f2a";
// The collector path of hits (a function: the path is a static of another
// file, set only when its initialisation ran).
const std::string& hitsPath() {
  return CollectorRestApi::HITV5;
}

void hitReply(const ComMessage&) {}

// Takes nothing back: the sweep only hands it over.
class NoteRetainer : public ComMessage::Retainer {
 public:
  void takeBack(const ComMessage&) override {}
  void refused(const ComMessage&, int) override {}
};

unsigned long long inodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Points the temporary folder at a fresh folder of the test.
class MessageFolderFiles : public ::testing::Test {
 public:
  void SetUp() override {
    tmpdir_ = std::make_unique<TmpdirRedirect>("message_folder");
    folder_ = tmpdir_->path();
  }
  void TearDown() override { tmpdir_.reset(); }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  static std::string messageName(long pid, int number) {
    return "kavrin.quenta." + std::to_string(pid) + "." + std::to_string(number) + ".msg";
  }
  std::string lockOf(long pid) const { return MessageFolder::lockPath(folder_, pid); }
  // A message file of `pid` with `body`; its name.
  std::string plantFile(long pid, int number, const std::string& body) {
    const std::string name = messageName(pid, number);
    std::ofstream(file(name)) << body;
    return name;
  }
  // The lock line of a retained request, as its process wrote it.
  std::string retainedLine(const std::string& instance, const std::string& name,
                           const std::string& path = CollectorRestApi::HITV5) const {
    return instance + " retained " + std::to_string(inodeOf(file(name))) + " " + path + " " + name + "\n";
  }
  void plantLock(long pid, const std::string& text) { std::ofstream(lockOf(pid), std::ios::app) << text; }
  // The bodies of the adopted requests, each checked as this process's.
  std::vector<std::string> adoptedBodies(const MessageFolder::Swept& swept, ComMessage::Retainer* retainer) {
    std::vector<std::string> bodies;
    const std::string own = "kavrin.quenta." + std::to_string(ZizoDude::ProcessImpl::id()) + ".";
    for (const ComMessage& request : swept.adopted) {
      EXPECT_EQ(request.api(), hitsPath());
      EXPECT_EQ(request.retainer(), retainer);
      auto* const callback = request.callback().target<void (*)(const ComMessage&)>();
      EXPECT_TRUE(callback != nullptr && *callback == &hitReply);
      EXPECT_EQ(fs::path(request.dataPath()).parent_path().string(), folder_);
      EXPECT_EQ(fs::path(request.dataPath()).filename().string().rfind(own, 0), 0u) << request.dataPath();
      EXPECT_TRUE(ComMessage::tracked(request.dataPath()));
      const std::string body = readWholeFile(request.dataPath());
      EXPECT_EQ(request.size(), static_cast<int>(body.size()));
      bodies.push_back(body);
    }
    return bodies;
  }
  std::vector<std::string> messageFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (ComMessage::pidOfFileName(name) > 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestApplicationServices services_{"MessageFolderTest"};
  NoteRetainer retainer_;
  std::string folder_;
  std::unique_ptr<TmpdirRedirect> tmpdir_;
};

}  // namespace

// A process killed while its collector was silent left its hits and other
// requests: a later process of the same collector makes the hits its own
// (in order, bodies as they were, recorded in its own lock) to send them,
// and removes the rest of the files and the lock.
TEST_F(MessageFolderFiles, TheHitsOfAnEndedProcessForTheSameCollectorAreAdopted) {
  const long ended = ostrel_test::endedProcessId();
  const std::string first = plantFile(ended, 1, "hit one");
  const std::string second = plantFile(ended, 2, "hit two");
  const std::string stats = plantFile(ended, 3, "statistics");
  const std::string reply = plantFile(ended, 4, "a reply");
  plantLock(ended, std::string("a1 collector ") + kIdentity + "\n" + retainedLine("a1", first) +
                       retainedLine("a1", stats, CollectorRestApi::STATS_DATA_COLLECTED) +
                       retainedLine("a1", second));

  MessageFolder folder(kIdentity);
  ASSERT_TRUE(folder.holding());
  MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(adoptedBodies(swept, &retainer_), (std::vector<std::string>{"hit one", "hit two"}));
  EXPECT_EQ(swept.removed, 2);
  EXPECT_EQ(swept.leftForOthers + swept.tooOld + swept.unreadable, 0);
  for (const std::string& name : {first, second, stats, reply}) EXPECT_FALSE(fs::exists(file(name))) << name;
  EXPECT_FALSE(fs::exists(lockOf(ended)));
  // Killed in turn, this process would leave them to the next one.
  const std::string own = readWholeFile(lockOf(ZizoDude::ProcessImpl::id()));
  for (const ComMessage& request : swept.adopted) {
    EXPECT_NE(own.find(" retained " + std::to_string(inodeOf(request.dataPath())) + " " + hitsPath() + " " +
                       fs::path(request.dataPath()).filename().string() + "\n"),
              std::string::npos)
        << own;
    request.cleanup();
  }
}

// A retained hit older than a day, whoever it was for, or one that cannot be
// read, is removed and counted by the reason; one whose name now holds
// another file is a leftover like any other.
TEST_F(MessageFolderFiles, HitsThatCannotBeSentAreRemovedAndCountedByReason) {
  struct Case {
    const char* name;
    // Plants the ended process's lock text for its retained file `hit`.
    std::function<std::string(MessageFolderFiles&, const std::string& hit)> lock;
    std::function<void(MessageFolderFiles&, const std::string& hit)> after;
    int MessageFolder::Swept::*counter;
  };
  auto none = [](MessageFolderFiles&, const std::string&) {};
  auto dayOld = [](MessageFolderFiles& t, const std::string& hit) {
    const time_t dayAndHourAgo = std::time(nullptr) - 25 * 3600;
    struct utimbuf times {
      dayAndHourAgo, dayAndHourAgo
    };
    ASSERT_EQ(::utime(t.file(hit).c_str(), &times), 0);
  };
  const Case cases[] = {
      {"older than a day",
       [](MessageFolderFiles& t, const std::string& hit) {
         return std::string("b collector ") + kIdentity + "\n" + t.retainedLine("b", hit);
       },
       dayOld, &MessageFolder::Swept::tooOld},
      {"older than a day, for another collector",
       [](MessageFolderFiles& t, const std::string& hit) {
         return "b collector 77aa\n" + t.retainedLine("b", hit);
       },
       dayOld, &MessageFolder::Swept::tooOld},
      {"without its process's collector line",
       [](MessageFolderFiles& t, const std::string& hit) {
         return std::string("c collector ") + kIdentity + "\n" + t.retainedLine("b", hit);
       },
       none, &MessageFolder::Swept::unreadable},
      {"empty",
       [](MessageFolderFiles& t, const std::string& hit) {
         return std::string("b collector ") + kIdentity + "\n" + t.retainedLine("b", hit);
       },
       [](MessageFolderFiles& t, const std::string& hit) { std::ofstream(t.file(hit), std::ios::trunc); },
       &MessageFolder::Swept::unreadable},
      {"another file under the name",
       [](MessageFolderFiles&, const std::string& hit) {
         return std::string("b collector ") + kIdentity + "\nb retained 1 " + hitsPath() + " " + hit + "\n";
       },
       none, &MessageFolder::Swept::removed},
      {"cut short by the process's end",
       [](MessageFolderFiles& t, const std::string& hit) {
         std::string line = t.retainedLine("b", hit);
         line.pop_back();
         return std::string("b collector ") + kIdentity + "\n" + line;
       },
       none, &MessageFolder::Swept::removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long ended = ostrel_test::endedProcessId();
    const std::string hit = plantFile(ended, 1, "a hit");
    plantLock(ended, c.lock(*this, hit));
    c.after(*this, hit);
    MessageFolder folder(kIdentity);
    const MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
    EXPECT_TRUE(swept.adopted.empty());
    EXPECT_EQ(swept.*c.counter, 1);
    EXPECT_EQ(swept.leftForOthers + swept.tooOld + swept.unreadable + swept.removed, 1);
    EXPECT_FALSE(fs::exists(file(hit)));
    EXPECT_FALSE(fs::exists(lockOf(ended)));
  }
}

// Hosts report under several tokens or to several collectors: a process of
// another identity leaves an ended process's hits, and the lock lines that
// name them, for the next start of theirs, which sends them. Its other
// files go; of a lock shared by processes of two identities (two pid
// namespaces) only the other identity's lines stay.
TEST_F(MessageFolderFiles, AnotherIdentitysHitsAreLeftForItsNextStart) {
  const long ended = ostrel_test::endedProcessId();
  const std::string ours = plantFile(ended, 1, "our hit");
  const std::string first = plantFile(ended, 2, "their hit one");
  const std::string poll = plantFile(ended, 3, "their poll");
  const std::string second = plantFile(ended, 4, "their hit two");
  const unsigned long long firstInode = inodeOf(file(first));
  plantLock(ended, "b collector 77aa\n" + retainedLine("b", first) + std::string("a collector ") + kIdentity +
                       "\n" + retainedLine("a", ours) + retainedLine("b", second));
  const std::string theirLines = "b collector 77aa\n" + retainedLine("b", first) + retainedLine("b", second);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start of this identity" : "a second one");
    MessageFolder folder(kIdentity);
    const MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
    EXPECT_EQ(adoptedBodies(swept, &retainer_),
              start == 0 ? std::vector<std::string>{"our hit"} : std::vector<std::string>{});
    for (const ComMessage& request : swept.adopted) request.cleanup();
    EXPECT_EQ(swept.leftForOthers, 2);
    EXPECT_EQ(swept.removed, start == 0 ? 1 : 0);
    EXPECT_EQ(swept.tooOld + swept.unreadable, 0);
    EXPECT_EQ(readWholeFile(file(first)), "their hit one");
    EXPECT_EQ(inodeOf(file(first)), firstInode);
    EXPECT_EQ(readWholeFile(file(second)), "their hit two");
    EXPECT_FALSE(fs::exists(file(poll)));
    EXPECT_EQ(readWholeFile(lockOf(ended)), theirLines);
  }

  MessageFolder theirs("77aa");
  const MessageFolder::Swept swept = theirs.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(adoptedBodies(swept, &retainer_), (std::vector<std::string>{"their hit one", "their hit two"}));
  EXPECT_EQ(swept.leftForOthers + swept.removed + swept.tooOld + swept.unreadable, 0);
  EXPECT_FALSE(fs::exists(lockOf(ended)));
  EXPECT_EQ(messageFiles().size(), 2u);
  for (const ComMessage& request : swept.adopted) request.cleanup();
}

// An earlier process that had this process's id and another identity: its
// hits stay, named in the lock this process shares, which stays at this
// process's end for that identity's next start.
TEST_F(MessageFolderFiles, AnEarlierProcessOfTheSameIdAndAnotherIdentityKeepsItsHits) {
  const long self = ZizoDude::ProcessImpl::id();
  const std::string hit = plantFile(self, 900, "their hit");
  const std::string lines = "old collector 77aa\n" + retainedLine("old", hit);
  plantLock(self, lines);
  {
    MessageFolder folder(kIdentity);
    const MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
    EXPECT_TRUE(swept.adopted.empty());
    EXPECT_EQ(swept.leftForOthers, 1);
    EXPECT_EQ(swept.removed, 0);
    EXPECT_NE(readWholeFile(lockOf(self)).find(lines), std::string::npos);
    folder.release();
  }
  EXPECT_EQ(readWholeFile(lockOf(self)), lines);
  EXPECT_EQ(readWholeFile(file(hit)), "their hit");
  MessageFolder theirs("77aa");
  const MessageFolder::Swept swept = theirs.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(adoptedBodies(swept, &retainer_), std::vector<std::string>{"their hit"});
  for (const ComMessage& request : swept.adopted) request.cleanup();
}

// The files of a process that runs are never touched, whatever its id says
// here (a JVM in another pid namespace sharing the folder): its lock tells.
// Once it is killed, the next sweep sends and removes them.
TEST_F(MessageFolderFiles, TheFilesOfARunningProcessAreLeftAloneWhateverItsId) {
  const long elsewhere = ostrel_test::endedProcessId();
  ostrel_test::ProcessLockHolder live(lockOf(elsewhere));
  ASSERT_TRUE(live.held());
  const std::string hit = plantFile(elsewhere, 1, "its hit");
  const std::string poll = plantFile(elsewhere, 2, "its poll");
  plantLock(elsewhere, std::string("e collector ") + kIdentity + "\n" + retainedLine("e", hit));
  const std::string lockText = readWholeFile(lockOf(elsewhere));

  MessageFolder folder(kIdentity);
  MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_TRUE(swept.adopted.empty());
  EXPECT_EQ(swept.removed + swept.leftForOthers + swept.tooOld + swept.unreadable, 0);
  EXPECT_EQ(readWholeFile(file(hit)), "its hit");
  EXPECT_EQ(readWholeFile(file(poll)), "its poll");
  EXPECT_EQ(readWholeFile(lockOf(elsewhere)), lockText);

  live.kill();
  swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(adoptedBodies(swept, &retainer_), std::vector<std::string>{"its hit"});
  EXPECT_EQ(swept.removed, 1);
  for (const ComMessage& request : swept.adopted) request.cleanup();
}

// Files of an id without a lock file are an older agent's, which locks
// nothing: removed when no process of the id runs here. Anything that is
// not one of our message files stays: another name, a folder, a link (and
// what it points to), a file of another user.
TEST_F(MessageFolderFiles, FilesWithoutALockGoWhenTheirProcessDoesNotRun) {
  const std::string ended = std::to_string(ostrel_test::endedProcessId());
  const std::string running = std::to_string(::getppid());
  const std::vector<std::string> abandoned = {"kavrin.quenta." + ended + ".1.msg",
                                              "kavrin.quenta." + ended + ".-7.msg"};
  const std::vector<std::string> kept = {"kavrin.quenta." + running + ".1.msg",
                                         "kavrin.quenta.1.3.msg",  // init runs
                                         "kavrin.quenta." + ended + ".x.msg",
                                         "kavrin.quenta." + ended + ".1.msg.bak",
                                         "kavrin.quenta." + ended + "..msg",
                                         "kavrin.quenta.0.1.msg",
                                         "other.msg"};
  for (const auto& name : abandoned) std::ofstream(file(name)) << "hit";
  for (const auto& name : kept) std::ofstream(file(name)) << "keep";
  const std::string target = file("target");
  std::ofstream(target) << "target";
  const std::string link = "kavrin.quenta." + ended + ".2.msg";
  fs::create_symlink(target, file(link));
  const std::string folderNamed = "kavrin.quenta." + ended + ".3.msg";
  fs::create_directory(file(folderNamed));
  std::string strangers;
  // Only root can give a file away; elsewhere that case is left out.
  if (::geteuid() == 0) {
    strangers = "kavrin.quenta." + ended + ".4.msg";
    std::ofstream(file(strangers)) << "theirs";
    ASSERT_EQ(::chown(file(strangers).c_str(), 65534, 65534), 0);
  }

  MessageFolder folder(kIdentity);
  const MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(swept.removed, 2);
  EXPECT_TRUE(swept.adopted.empty());
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(file(name))) << name;
  EXPECT_TRUE(fs::is_symlink(file(link)));
  EXPECT_EQ(readWholeFile(target), "target");
  EXPECT_TRUE(fs::is_directory(file(folderNamed)));
  if (!strangers.empty()) {
    EXPECT_EQ(readWholeFile(file(strangers)), "theirs");
  }
  // No lock is left for an id that had none.
  EXPECT_FALSE(fs::exists(lockOf(std::stol(ended))));
  EXPECT_FALSE(fs::exists(lockOf(std::stol(running))));
}

// An earlier process that had this process's id (the id reused) left a hit
// and a file: the hit is adopted and the file removed, while the files this
// process makes stay, and its lock keeps only its own lines.
TEST_F(MessageFolderFiles, AnEarlierProcessOfTheSameIdIsSettledWithoutTouchingTheOwnFiles) {
  const long self = ZizoDude::ProcessImpl::id();
  const std::string hit = plantFile(self, 900, "earlier hit");
  const std::string other = plantFile(self, 901, "earlier poll");
  plantLock(self, std::string("old collector ") + kIdentity + "\n" + retainedLine("old", hit));

  MessageFolder folder(kIdentity);
  ASSERT_TRUE(folder.holding());
  Agent::PRegisterAgent body;
  body.set_token("mine");
  const ComMessage mine = ComMessage::fromProto(body, CollectorRestApi::REGISTER_AGENT, nullptr);
  ASSERT_FALSE(mine.dataPath().empty());
  MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_EQ(adoptedBodies(swept, &retainer_), std::vector<std::string>{"earlier hit"});
  EXPECT_EQ(swept.removed, 1);
  EXPECT_FALSE(fs::exists(file(hit)));
  EXPECT_FALSE(fs::exists(file(other)));
  EXPECT_EQ(readWholeFile(mine.dataPath()), body.SerializeAsString());
  const std::string lockText = readWholeFile(lockOf(self));
  EXPECT_EQ(lockText.find("old "), std::string::npos) << lockText;
  EXPECT_NE(lockText.find(fs::path(swept.adopted[0].dataPath()).filename().string()), std::string::npos);
  mine.cleanup();
  for (const ComMessage& request : swept.adopted) request.cleanup();
}

// While another process of the same id runs (in another pid namespace), the
// id's files may be its own: none is touched, and the lock file stays at
// this process's end.
TEST_F(MessageFolderFiles, WhileAnotherProcessOfTheSameIdRunsItsFilesAreLeftAlone) {
  const long self = ZizoDude::ProcessImpl::id();
  ostrel_test::ProcessLockHolder sibling(lockOf(self));
  ASSERT_TRUE(sibling.held());
  const std::string its = plantFile(self, 900, "its hit");
  plantLock(self, std::string("sib collector ") + kIdentity + "\n" + retainedLine("sib", its));
  const std::string poll = plantFile(self, 901, "its poll");

  MessageFolder folder(kIdentity);
  ASSERT_TRUE(folder.holding());
  const MessageFolder::Swept swept = folder.sweep(hitsPath(), &hitReply, &retainer_);
  EXPECT_TRUE(swept.adopted.empty());
  EXPECT_EQ(swept.removed, 0);
  EXPECT_EQ(readWholeFile(file(its)), "its hit");
  EXPECT_EQ(readWholeFile(file(poll)), "its poll");
  folder.release();
  EXPECT_NE(readWholeFile(lockOf(self)).find("sib retained"), std::string::npos);
}

// At its end a process alone with its id removes its lock file; lines of an
// earlier process of the id that no sweep settled stay for a later one.
TEST_F(MessageFolderFiles, TheLockGoesAtTheEndUnlessItStillNamesHitsToSend) {
  const long self = ZizoDude::ProcessImpl::id();
  {
    MessageFolder folder(kIdentity);
    ASSERT_TRUE(fs::exists(lockOf(self)));
    folder.release();
    EXPECT_FALSE(fs::exists(lockOf(self)));
  }
  const std::string hit = plantFile(self, 900, "earlier hit");
  const std::string earlier = std::string("old collector ") + kIdentity + "\n" + retainedLine("old", hit);
  plantLock(self, earlier);
  MessageFolder folder(kIdentity);
  folder.release();
  EXPECT_EQ(readWholeFile(lockOf(self)), earlier);
  EXPECT_TRUE(fs::exists(file(hit)));
}

// Each retained request gets its line; once the lines pass a bound, those
// of files gone are dropped and those of files still there kept.
TEST_F(MessageFolderFiles, TheLockKeepsTheLinesOfRetainedFilesStillThere) {
  MessageFolder folder(kIdentity);
  Agent::PRegisterAgent body;
  body.set_token("t");
  const ComMessage sent = ComMessage::fromProto(body, hitsPath(), &hitReply);
  const ComMessage kept = ComMessage::fromProto(body, hitsPath(), &hitReply);
  folder.noteRetained(sent);
  const std::string sentName = fs::path(sent.dataPath()).filename().string();
  const std::string keptName = fs::path(kept.dataPath()).filename().string();
  const std::string lock = lockOf(ZizoDude::ProcessImpl::id());
  EXPECT_NE(readWholeFile(lock).find(sentName), std::string::npos);
  sent.cleanup();
  // A long life: a megabyte of lines.
  for (int i = 0; i < 20000; ++i) folder.noteRetained(kept);
  const std::string text = readWholeFile(lock);
  EXPECT_LT(text.size(), 1u << 20);
  EXPECT_EQ(text.find(sentName), std::string::npos);
  EXPECT_NE(
      text.find(" retained " + std::to_string(inodeOf(kept.dataPath())) + " " + hitsPath() + " " + keptName),
      std::string::npos);
  EXPECT_NE(text.find(std::string(" collector ") + kIdentity), std::string::npos);
  kept.cleanup();
}
