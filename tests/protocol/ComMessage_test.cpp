// Request and reply files of collector messages.
#include "protocol/ComMessage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/AgentLogLines.h"
#include "platform/LogCapture.h"
#include "platform/ProcessImpl.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"

namespace fs = std::filesystem;

namespace {

// Whether a reply handler is the plain function `function`.
bool comMessageHandlerIs(const ComMessage::Callback& callback, void (*function)(const ComMessage&)) {
  auto* const* target = callback.target<void (*)(const ComMessage&)>();
  return target != nullptr && *target == function;
}

void noteReply(const ComMessage&) {}

Agent::PRegisterAgent someRequest() {
  Agent::PRegisterAgent request;
  request.set_org_id("org-1");
  request.set_token("install-token");
  return request;
}

int fileNumber(const std::string& path) {
  // ".../kavrin.quenta.<pid>.<n>.msg"
  const std::string prefix = "kavrin.quenta." + std::to_string(ZizoDude::ProcessImpl::id()) + ".";
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".msg") << name;
  return std::stoi(name.substr(prefix.size(), name.size() - prefix.size() - 4));
}

std::string nameNumbered(const std::string& folder, int number) {
  return folder + "/kavrin.quenta." + std::to_string(ZizoDude::ProcessImpl::id()) + "." +
         std::to_string(number) + ".msg";
}

// The message files below `folder`, at any depth.
std::vector<std::string> messageFilesUnder(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("kavrin.quenta.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".msg")
      found.push_back(it->path().string());
  }
  return found;
}

// Points the temporary folder at a fresh folder of the test (or at `folder`).
class ComMessageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = std::make_unique<TmpdirRedirect>("com_message");
    folder_ = tmpdir_->path();
  }
  void TearDown() override { tmpdir_.reset(); }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& entry : services_.capture().entries()) {
      if (entry.priority == Poco::Message::PRIO_ERROR) out.push_back(agentLogText(entry));
    }
    return out;
  }

  TestApplicationServices services_{"ComMessageTest"};
  std::string folder_;
  std::unique_ptr<TmpdirRedirect> tmpdir_;
};

}  // namespace

TEST_F(ComMessageFiles, FirstFileOfAProcessIsNumberedOne) {
  // A child process of its own, so that no earlier test moved the counter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string first = ComMessage::generateTempMessagePath();
        const std::string second = ComMessage::generateTempMessagePath();
        const bool ok = first == nameNumbered(folder_, 1) && second == nameNumbered(folder_, 2);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ComMessageFiles, OneCounterForRequestsAndRepliesOnAllThreads) {
  std::mutex lock;
  std::vector<int> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        int number = fileNumber(ComMessage::generateTempMessagePath());
        std::lock_guard<std::mutex> guard(lock);
        numbers.push_back(number);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 200u);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);

  const ComMessage request =
      ComMessage::fromProto(someRequest(), CollectorRestApi::REGISTER_AGENT, &noteReply);
  ComMessage reply;
  reply.write("x", 1);
  EXPECT_EQ(fileNumber(request.dataPath()), numbers.back() + 1);
  EXPECT_EQ(fileNumber(reply.dataPath()), numbers.back() + 2);
  request.cleanup();
  reply.cleanup();
}

TEST_F(ComMessageFiles, RequestBodyIsAPrivateFileUntilCleanup) {
  const Agent::PRegisterAgent body = someRequest();
  const ComMessage message =
      ComMessage::fromProtoWithFile(body, "/some/upload.bin", CollectorRestApi::REGISTER_AGENT, &noteReply);
  EXPECT_EQ(message.api(), "/agent/ra");
  EXPECT_EQ(message.size(), static_cast<int>(body.ByteSizeLong()));
  EXPECT_EQ(message.filePath(), "/some/upload.bin");
  EXPECT_TRUE(comMessageHandlerIs(message.callback(), &noteReply));
  EXPECT_EQ(message.error(), 0);
  EXPECT_EQ(fs::path(message.dataPath()).parent_path(), fs::path(folder_));
  EXPECT_EQ(readWholeFile(message.dataPath()), body.SerializeAsString());
  struct stat info {};
  ASSERT_EQ(::stat(message.dataPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const ComMessage copy = message;  // copies name the same file
  copy.cleanup();
  EXPECT_FALSE(fs::exists(message.dataPath()));
  message.cleanup();  // already gone: nothing visible
  EXPECT_TRUE(errors().empty());
}

TEST_F(ComMessageFiles, MessagesWithoutBytesHaveNoFile) {
  const Agent::PRegisterAgent nothingSet;
  const ComMessage fromEmpty =
      ComMessage::fromProto(nothingSet, CollectorRestApi::REGISTER_AGENT, &noteReply);
  const ComMessage bodiless = ComMessage::emptyBody(CollectorRestApi::PING, &noteReply);
  for (const ComMessage* message : {&fromEmpty, &bodiless}) {
    EXPECT_EQ(message->size(), 0);
    EXPECT_EQ(message->dataPath(), "");
    EXPECT_TRUE(comMessageHandlerIs(message->callback(), &noteReply));
    message->cleanup();
  }
  EXPECT_EQ(fromEmpty.api(), "/agent/ra");
  EXPECT_EQ(bodiless.api(), "/agent/png");
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ComMessageFiles, RepliesAreStoredChunkByChunkAndReadBack) {
  Agent::PAgentRegistered registered;
  registered.set_agent_token(42);
  registered.set_agent_unique_id("unique-1");
  const std::string bytes = registered.SerializeAsString();
  ComMessage reply;
  reply.write(bytes.data(), 3);
  reply.write(bytes.data() + 3, bytes.size() - 3);
  EXPECT_EQ(readWholeFile(reply.dataPath()), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(reply.dataPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>().agent_token(), 42);
  google::protobuf::Arena arena;
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>(&arena)->agent_unique_id(), "unique-1");
  EXPECT_TRUE(errors().empty());
  reply.cleanup();
  EXPECT_FALSE(fs::exists(reply.dataPath()));
}

TEST_F(ComMessageFiles, ZeroByteReplyReadsAsALoadFailure) {
  const ComMessage reply;
  EXPECT_EQ(reply.dataPath(), "");
  EXPECT_FALSE(reply.toProto<Agent::PAgentRegistered>().has_agent_token());
  google::protobuf::Arena arena;
  EXPECT_FALSE(reply.toProto<Agent::PAgentRegistered>(&arena)->has_agent_token());
  EXPECT_EQ(errors(), (std::vector<std::string>{"ComMessage: Failed to read proto from disk ",
                                                "ComMessage: Failed to read proto (arena) from disk "}));
}

namespace {

// A temporary folder that takes no message file, and the reason the system
// gives.
struct FolderFaultCase {
  const char* name;
  // Points TMPDIR at the faulty folder below the test's; its path.
  std::function<std::string(const std::string& testFolder)> make;
  const char* reason;
};
void PrintTo(const FolderFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultyMessageFolder : public ComMessageFiles, public ::testing::WithParamInterface<FolderFaultCase> {
 protected:
  void SetUp() override {
    ComMessageFiles::SetUp();
    ComMessage::forgetFolderFaultForTests();
  }
  void TearDown() override {
    ComMessage::forgetFolderFaultForTests();
    ComMessageFiles::TearDown();
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& entry : services_.capture().entries()) {
      if (entry.priority == Poco::Message::PRIO_WARNING) out.push_back(agentLogText(entry));
    }
    return out;
  }
};

}  // namespace

// A folder that takes no file does not stop a message: its body is kept in
// memory, read back like a file's, and the fault is told once with the
// folder and the system's reason.
TEST_P(FaultyMessageFolder, BodiesAreKeptInMemoryAndTheFaultIsToldOnce) {
  const FolderFaultCase& fault = GetParam();
  const std::string folder = fault.make(folder_);
  setenv("TMPDIR", folder.c_str(), 1);
  const Agent::PRegisterAgent body = someRequest();
  const ComMessage request =
      ComMessage::fromProtoWithFile(body, "/upload", CollectorRestApi::HITV5, &noteReply);
  EXPECT_EQ(request.api(), "/agent/hv5");
  EXPECT_EQ(request.size(), static_cast<int>(body.ByteSizeLong()));
  EXPECT_EQ(request.dataPath(), "");
  EXPECT_EQ(request.filePath(), "/upload");
  EXPECT_TRUE(comMessageHandlerIs(request.callback(), &noteReply));
  EXPECT_TRUE(request.inMemory());
  EXPECT_EQ(request.memoryBody(), body.SerializeAsString());
  const ComMessage copy = request;  // copies share the body
  EXPECT_EQ(&copy.memoryBody(), &request.memoryBody());

  Agent::PAgentRegistered registered;
  registered.set_agent_token(42);
  const std::string bytes = registered.SerializeAsString();
  ComMessage reply;
  reply.write(bytes.data(), 2);
  reply.write(bytes.data() + 2, bytes.size() - 2);
  EXPECT_TRUE(reply.inMemory());
  EXPECT_EQ(reply.dataPath(), "");
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>().agent_token(), 42);
  google::protobuf::Arena arena;
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>(&arena)->agent_token(), 42);
  Agent::PAgentRegistered parsed;
  EXPECT_TRUE(reply.parseBody(parsed));
  EXPECT_EQ(parsed.agent_token(), 42);
  request.cleanup();
  reply.cleanup();
  EXPECT_EQ(request.memoryBody(), body.SerializeAsString());

  const std::string told = folder + ": " + fault.reason;
  EXPECT_EQ(ComMessage::folderFault(), told);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "ComMessage: Cannot write message files in the temporary folder " + told +
                ". Requests to the collector are kept in memory instead; hits not sent yet when the "
                "JVM is killed are lost."}));
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(messageFilesUnder(folder_).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultyMessageFolder,
    ::testing::Values(FolderFaultCase{"Missing", [](const std::string& test) { return test + "/absent"; },
                                      "No such file or directory"},
                      FolderFaultCase{"AFile",
                                      [](const std::string& test) {
                                        std::ofstream(test + "/plain") << "a file";
                                        return test + "/plain";
                                      },
                                      "Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// In a process of its own (the limit and the ignored signal stay with it):
// whether bytes past a file size limit of 8 bytes, refused with EFBIG as a
// full file system refuses them with ENOSPC, were kept in memory.
bool refusedBytesAreKeptInMemory(const std::string& folder) {
  ComMessage::forgetFolderFaultForTests();
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 8;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  Agent::PRegisterAgent body = someRequest();
  body.set_command_line(std::string(100, 'c'));
  const ComMessage request = ComMessage::fromProto(body, CollectorRestApi::REGISTER_AGENT, &noteReply);
  ComMessage reply;
  reply.write("0123", 4);
  const bool firstInFile = !reply.dataPath().empty() && readWholeFile(reply.dataPath()) == "0123";
  reply.write("456789abcdef", 12);
  ComMessage refused;
  refused.write("0123456789", 10);
  return request.inMemory() && request.memoryBody() == body.SerializeAsString() && firstInFile &&
         reply.inMemory() && reply.dataPath().empty() && reply.memoryBody() == "0123456789abcdef" &&
         refused.inMemory() && refused.memoryBody() == "0123456789" &&
         ComMessage::folderFault() == folder + ": File too large" && messageFilesUnder(folder).empty();
}

}  // namespace

// A file system that takes the file and refuses its bytes (full; here the
// file size limit): no file cut short stays or goes out, the body is kept
// in memory, and a reply whose file took its first bytes goes on in memory
// with them.
TEST_F(ComMessageFiles, BytesTheFolderRefusesAreKeptInMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refusedBytesAreKeptInMemory(folder_) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A reply whose file went meanwhile (the files removed at VM death) is not
// stored: it gets the marker, which names no file of ours.
TEST_F(ComMessageFiles, AReplyWhoseFileWentIsInvalid) {
  ComMessage reply;
  reply.write("ab", 2);
  ASSERT_FALSE(reply.dataPath().empty());
  ComMessage::removeAllFiles();
  reply.write("cd", 2);
  EXPECT_EQ(reply.dataPath(), "INVALID");
  EXPECT_FALSE(reply.inMemory());
  reply.write("ef", 2);
  EXPECT_EQ(errors(), std::vector<std::string>{"ComMessage: Failed to write proto to disk"});
  reply.toProto<Agent::PAgentRegistered>();
  EXPECT_EQ(errors().back(), "ComMessage: Failed to read proto from disk INVALID");
  Agent::PAgentRegistered parsed;
  EXPECT_FALSE(reply.parseBody(parsed));

  // The marker names no file of ours: a file of that name in the working
  // folder survives the clean-up.
  const fs::path workingFolder = fs::current_path();
  fs::current_path(folder_);
  std::ofstream("INVALID") << "someone's";
  reply.cleanup();
  const bool survived = fs::exists("INVALID");
  fs::current_path(workingFolder);
  EXPECT_TRUE(survived);
}

namespace {

struct PlantedCase {
  const char* name;
  bool symbolicLink;
  bool reply;
};
void PrintTo(const PlantedCase& c, std::ostream* out) {
  *out << c.name;
}

class PlantedMessageFile : public ComMessageFiles, public ::testing::WithParamInterface<PlantedCase> {};

}  // namespace

// Another local user can guess the next name, and an earlier process with
// the same id may have left its files: whatever lies there is neither
// followed, read, overwritten nor removed, and the message takes the next
// free number.
TEST_P(PlantedMessageFile, IsLeftAloneAndTheMessageTakesTheNextNumber) {
  const PlantedCase& planted = GetParam();
  const int next = fileNumber(ComMessage::generateTempMessagePath()) + 1;
  const std::string target = folder_ + "/target";
  std::ofstream(target) << "theirs";
  // Two names in a row are taken.
  const std::vector<std::string> taken = {nameNumbered(folder_, next), nameNumbered(folder_, next + 1)};
  for (const std::string& name : taken) {
    if (planted.symbolicLink) {
      fs::create_symlink(target, name);
    } else {
      std::ofstream(name) << "theirs";
    }
  }

  const Agent::PRegisterAgent body = someRequest();
  std::string written;
  if (planted.reply) {
    ComMessage reply;
    reply.write("mi", 2);
    reply.write("ne", 2);
    written = reply.dataPath();
    EXPECT_EQ(readWholeFile(written), "mine");
    reply.cleanup();
  } else {
    const ComMessage request = ComMessage::fromProto(body, CollectorRestApi::REGISTER_AGENT, &noteReply);
    EXPECT_EQ(request.api(), "/agent/ra");
    written = request.dataPath();
    EXPECT_EQ(readWholeFile(written), body.SerializeAsString());
    request.cleanup();
  }
  EXPECT_EQ(written, nameNumbered(folder_, next + 2));
  EXPECT_FALSE(fs::exists(written));  // cleanup removed only its own file
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(readWholeFile(target), "theirs");
  for (const std::string& name : taken) {
    EXPECT_EQ(planted.symbolicLink, fs::is_symlink(name));
    EXPECT_TRUE(fs::exists(name));
    if (!planted.symbolicLink) {
      EXPECT_EQ(readWholeFile(name), "theirs");
    }
  }
}

// A run of taken names longer than a guess at the next few (files and links
// planted for the process's id) is skipped over; each name tried is used up,
// so the message after it tries none of them again.
TEST_F(ComMessageFiles, ALongRunOfTakenNamesIsSkipped) {
  const int next = fileNumber(ComMessage::generateTempMessagePath()) + 1;
  const std::string target = folder_ + "/target";
  std::ofstream(target) << "theirs";
  for (int number = next; number < next + 40; ++number) {
    if (number % 2 == 0) {
      fs::create_symlink(target, nameNumbered(folder_, number));
    } else {
      std::ofstream(nameNumbered(folder_, number)) << "theirs";
    }
  }
  const ComMessage request =
      ComMessage::fromProto(someRequest(), CollectorRestApi::REGISTER_AGENT, &noteReply);
  EXPECT_EQ(request.dataPath(), nameNumbered(folder_, next + 40));
  ComMessage reply;
  reply.write("x", 1);
  EXPECT_EQ(reply.dataPath(), nameNumbered(folder_, next + 41));
  request.cleanup();
  reply.cleanup();
  EXPECT_EQ(readWholeFile(target), "theirs");
  EXPECT_TRUE(errors().empty());
}

// A run as long as the names one message tries: that message is kept in
// memory, and the next one finds the numbers after the run free.
TEST_F(ComMessageFiles, TakenNamesAsManyAsAMessageTriesKeepItInMemory) {
  ComMessage::forgetFolderFaultForTests();
  const int next = fileNumber(ComMessage::generateTempMessagePath()) + 1;
  for (int number = next; number < next + ComMessage::NAME_ATTEMPTS; ++number)
    std::ofstream(nameNumbered(folder_, number)) << "theirs";
  const ComMessage request =
      ComMessage::fromProto(someRequest(), CollectorRestApi::REGISTER_AGENT, &noteReply);
  EXPECT_EQ(request.api(), "/agent/ra");
  EXPECT_TRUE(request.inMemory());
  EXPECT_EQ(ComMessage::folderFault(), folder_ + ": " + std::to_string(ComMessage::NAME_ATTEMPTS) +
                                           " message file names in a row are taken by files this process "
                                           "did not make");
  const ComMessage later = ComMessage::fromProto(someRequest(), CollectorRestApi::REGISTER_AGENT, &noteReply);
  EXPECT_EQ(later.dataPath(), nameNumbered(folder_, next + ComMessage::NAME_ATTEMPTS));
  later.cleanup();
  ComMessage::forgetFolderFaultForTests();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedMessageFile,
                         ::testing::Values(PlantedCase{"FileUnderRequest", false, false},
                                           PlantedCase{"LinkUnderRequest", true, false},
                                           PlantedCase{"FileUnderReply", false, true},
                                           PlantedCase{"LinkUnderReply", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every request and reply file not removed yet goes at VM death; messages
// made afterwards still work.
TEST_F(ComMessageFiles, EveryFileLeftIsRemovedAtVmDeath) {
  const int before = ComMessage::liveFiles();
  const ComMessage first = ComMessage::fromProto(someRequest(), CollectorRestApi::HITV5, &noteReply);
  const ComMessage second = ComMessage::fromProto(someRequest(), CollectorRestApi::HITV5, &noteReply);
  ComMessage reply;
  reply.write("partial", 7);
  const ComMessage sent = ComMessage::fromProto(someRequest(), CollectorRestApi::HITV5, &noteReply);
  sent.cleanup();
  EXPECT_EQ(ComMessage::liveFiles(), before + 3);
  EXPECT_EQ(messageFilesUnder(folder_).size(), 3u);

  EXPECT_EQ(ComMessage::removeAllFiles(), before + 3);
  EXPECT_TRUE(messageFilesUnder(folder_).empty());
  EXPECT_EQ(ComMessage::liveFiles(), 0);
  first.cleanup();  // gone already: nothing to see

  const ComMessage later = ComMessage::fromProto(someRequest(), CollectorRestApi::HITV5, &noteReply);
  EXPECT_TRUE(fs::exists(later.dataPath()));
  later.cleanup();
  EXPECT_TRUE(errors().empty());
}

// A process that exits without VM death (a dormant agent) leaves no file
// either.
TEST_F(ComMessageFiles, AProcessExitingRemovesItsFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const ComMessage request = ComMessage::fromProto(someRequest(), CollectorRestApi::HITV5, &noteReply);
        ComMessage reply;
        reply.write("partial", 7);
        if (request.dataPath().empty() || !fs::exists(request.dataPath()) || !fs::exists(reply.dataPath()))
          std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child ran in a test folder of its own below this one.
  EXPECT_TRUE(messageFilesUnder(folder_).empty());
}
