/*
 * Writes protobuf messages to files, reads them back, and checks the result, the bytes on disk and
 * the exact lines printed. The fixture gives each of its tests a fresh folder and diverts the
 * printed lines into a shared vector, which is compared whole, so an extra, missing or reordered
 * line fails. The last argument of persist and load turns those lines on. The final test runs
 * without the fixture and needs the default sink back in place.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/TestFiles.h"
#include "protocol/PersistenceOutput.h"
#include "protocol/ProtoPersistence.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/App.pb.h"
#include "protocol/messages/Service.pb.h"

namespace fs = std::filesystem;

namespace {

// Shared by the tests of one process, so SetUp must empty it or lines of an earlier test would
// break the whole-vector comparisons.
std::vector<std::string> captured;

void capture(const std::string& line) {
  captured.push_back(line);
}

class ProtoPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    PersistenceOutput::setSink(&capture);
    dir = freshTestFolder("persist");
  }
  void TearDown() override {
    // The sink outlives the fixture object. Without this reset, capture would still be installed
    // when the standard output test runs in the same process.
    PersistenceOutput::setSink(nullptr);
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of TearDown.
    fs::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void writeBytes(const std::string& file, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(file, std::ios::binary) << bytes;
  }

  fs::path dir;
};

}  // namespace

// A message with no fields set serialises to zero bytes, so load has to accept a zero-length file
// as a success and not as a failed read.
TEST_F(ProtoPersistenceTest, EmptyMessageMakesEmptyFileThatLoadsEmpty) {
  const std::string file = path("settings.proto");
  ASSERT_TRUE(ProtoPersistence<App::PAgentSettings>::persist(file, App::PAgentSettings(), true));
  EXPECT_EQ(fs::file_size(file), 0u);

  App::PAgentSettings loaded;
  loaded.set_diri_enabled(false);  // loading clears what was there
  ASSERT_TRUE(ProtoPersistence<App::PAgentSettings>::load(file, loaded, true));
  EXPECT_EQ(loaded.ByteSizeLong(), 0u);
  EXPECT_EQ(captured, (std::vector<std::string>{"$ Successfully persisted: " + file,
                                                "$ Successfully loaded: " + file}));
}

TEST_F(ProtoPersistenceTest, MessageRoundTripsThroughTheGenericInstance) {
  const std::string file = path("kavrin.quenta.1.1.msg");
  Service::PAgentPollResponse reply;
  reply.set_should_dormant(false);
  reply.mutable_settings()->set_service_token("tok");
  const google::protobuf::Message& generic = reply;
  ASSERT_TRUE(ProtoPersistence<google::protobuf::Message>::persist(file, generic, false));

  Service::PAgentPollResponse loaded;
  // The bytes carry no type name: they were written through the base class, and the reader has to
  // pick the matching concrete type itself.
  ASSERT_TRUE(ProtoPersistence<Service::PAgentPollResponse>::load(file, loaded, false));
  // Checks presence, not value: a field explicitly set to false must stay distinct from one never
  // set.
  EXPECT_TRUE(loaded.has_should_dormant());
  EXPECT_EQ(loaded.settings().service_token(), "tok");
  EXPECT_TRUE(captured.empty()) << "verbose off prints nothing";
}

TEST_F(ProtoPersistenceTest, UnreadableFileIsNotFound) {
  const std::string file = path("locked.proto");
  writeBytes(file, "\x08\x01");
  // Mode 0 takes the read bits from the owner too. load then prints the same line as for an absent
  // file and leaves the message untouched.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  Agent::PAgentRegistered reply;
  EXPECT_FALSE(ProtoPersistence<Agent::PAgentRegistered>::load(file, reply, true));
  EXPECT_FALSE(reply.has_success());
  EXPECT_EQ(captured, std::vector<std::string>{"$ File not found: " + file});
}

TEST_F(ProtoPersistenceTest, RandomBytesStillLoad) {
  const std::string file = path("noise.proto");
  // The fixed seed gives the same 4096 bytes on every run, so a failure can be repeated. A true
  // from load therefore doesn't prove that the file held a well-formed message.
  std::mt19937 rng(12345);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  writeBytes(file, noise);
  Agent::PFilterSettings filters;
  EXPECT_TRUE(ProtoPersistence<Agent::PFilterSettings>::load(file, filters, true));
  EXPECT_EQ(captured, std::vector<std::string>{"$ Successfully loaded: " + file});
}

TEST_F(ProtoPersistenceTest, PresentFileThatCannotBeOpenedIsAReadingError) {
  // A socket has read bits but open(2) refuses it, even for root.
  const std::string file = path("s.proto");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size + 1 bytes to include the terminating null.
  ASSERT_LT(file.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Sets the read bits whatever the umask was, so the failure comes from opening the file and not
  // from its permissions, which would give the "File not found" line.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  App::PAgentSettings settings;
  EXPECT_FALSE(ProtoPersistence<App::PAgentSettings>::load(file, settings, true));
  ::close(sock);
  EXPECT_EQ(captured, std::vector<std::string>{"$ Error opening file for reading: " + file});
}

TEST_F(ProtoPersistenceTest, MissingFolderFailsBothWays) {
  const std::string file = path("no-such-folder/settings.proto");
  App::PAgentSettings settings;
  settings.set_diri_enabled(false);
  EXPECT_FALSE(ProtoPersistence<App::PAgentSettings>::persist(file, settings, true));
  EXPECT_FALSE(fs::exists(path("no-such-folder"))) << "no folders are created";
  EXPECT_FALSE(ProtoPersistence<App::PAgentSettings>::load(file, settings, true));
  EXPECT_EQ(captured, (std::vector<std::string>{"$ Error opening file for writing: " + file,
                                                "$ File not found: " + file}));
}

TEST_F(ProtoPersistenceTest, PersistTruncatesAnOlderLongerFile) {
  const std::string file = path("settings.proto");
  writeBytes(file, std::string(100, 'x'));
  App::PAgentSettings settings;
  settings.set_max_stack_depth(10);
  ASSERT_TRUE(ProtoPersistence<App::PAgentSettings>::persist(file, settings, false));
  // Without truncation the file would stay at 100 bytes, with old x bytes trailing the short
  // message.
  EXPECT_EQ(fs::file_size(file), settings.ByteSizeLong());
}

TEST_F(ProtoPersistenceTest, NewFilesArePrivateAndLinksAreNotFollowed) {
  const std::string file = path("kavrin.quenta.1.2.msg");
  Agent::PRegisterAgent request;
  request.set_token("secret");
  // Verbose is off here, so the line from the refused link below is the only one captured.
  ASSERT_TRUE(ProtoPersistence<google::protobuf::Message>::persist(file, request, false));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; what remains must be read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the name of a message file must not redirect the
  // write into its target.
  const std::string target = path("victim");
  writeBytes(target, "keep");
  const std::string link = path("kavrin.quenta.1.3.msg");
  fs::create_symlink(target, link);
  EXPECT_FALSE(ProtoPersistence<google::protobuf::Message>::persist(link, request, true));
  // Still the four bytes of "keep": the refused write neither truncated nor extended the target.
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_EQ(captured, std::vector<std::string>{"$ Error opening file for writing: " + link});
}

TEST_F(ProtoPersistenceTest, MessageMissingARequiredFieldIsStillWritten) {
  // A log line without its required level is still written whole, not
  // refused (a protobuf built with assertions aborts in the checked serialiser).
  const std::string file = path("kavrin.quenta.1.4.msg");
  Agent::PLogMessages batch;
  batch.add_messages()->set_message("text only");
  // Guards the premise: if the level stopped being required, the rest would pass without covering
  // this case.
  ASSERT_FALSE(batch.IsInitialized());
  ASSERT_TRUE(ProtoPersistence<google::protobuf::Message>::persist(file, batch, false));

  Agent::PLogMessages written;
  // The plain parse returns false when a required field is missing, so reading this file back
  // takes the partial one.
  ASSERT_TRUE(written.ParsePartialFromString(readWholeFile(file)));
  EXPECT_EQ(written.messages(0).message(), "text only");
}

TEST(PersistenceOutput, DefaultSinkWritesLinesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The line is passed without a newline; the default sink adds it, as the expected text shows.
  PersistenceOutput::write("$ Successfully loaded: /x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "$ Successfully loaded: /x\n");
}
