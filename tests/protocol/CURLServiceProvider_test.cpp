// The HTTP(S) transport against the test collector on a loopback port.
#include "protocol/transport/CURLServiceProvider.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/LogCapture.h"
#include "platform/TestFiles.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/transport/CollectorTrouble.h"
#include "protocol/transport/CurlLibrary.h"
#include "support/NoProxy.h"
#include "tools/collector/Collector.h"
#include "tools/collector/SelfSignedCertificate.h"

namespace fs = std::filesystem;
using TestCollector::Collector;
using namespace std::chrono_literals;

namespace {

Agent::PRegisterAgent registrationRequest() {
  Agent::PRegisterAgent request;
  request.set_org_id("org-1");
  request.set_token("install-token");
  return request;
}

class CurlTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel_test::clearProxyEnvironment();
    folder_ = freshTestFolder("curl_transport").string();
  }
  void TearDown() override {
    collector_.stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // Starts the collector and a transport on it.
  void start(CURLServiceProvider& transport, bool https = false, bool verify = true) {
    Collector::Options options;
    if (https) {
      auto identity = TestCollector::SelfSignedCertificate::create(folder_);
      options.https = true;
      options.certificateFile = identity.certificateFile;
      options.privateKeyFile = identity.privateKeyFile;
      certificateFile_ = identity.certificateFile;
    }
    collector_.start(options);
    ASSERT_TRUE(transport.init("4321", collector_.baseUrl(), verify));
  }
  // One message of each handle: a protobuf body and a file upload.
  ComMessage registrationBody() const {
    return ComMessage::fromProto(registrationRequest(), CollectorRestApi::REGISTER_AGENT, nullptr);
  }
  ComMessage metadataUpload() const {
    const std::string upload = folder_ + "/upload.bin";
    std::ofstream(upload) << "metadata";
    return ComMessage::fromProtoWithFile(Agent::PRegisterAgent(), upload,
                                         CollectorRestApi::DOTNET_METADATA_FILE, nullptr);
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& entry : services_.capture().entries())
      if (entry.priority == Poco::Message::PRIO_WARNING) out.push_back(entry.text);
    return out;
  }

  TestApplicationServices services_{"CurlTransportTest"};
  Collector collector_;
  std::string folder_;
  std::string certificateFile_;
};

}  // namespace

TEST_F(CurlTransport, UrlIsTheEndpointFollowedByThePath) {
  CURLServiceProvider transport;
  start(transport);
  const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(reply.error(), 0);
  auto records = collector_.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/agent/png");
  EXPECT_EQ(transport.baseUrl() + "/agent/png", collector_.baseUrl() + "/agent/png");
}

TEST_F(CurlTransport, HeaderLinesInNameOrderOnBothHandles) {
  CURLServiceProvider transport;
  start(transport);
  EXPECT_EQ(transport.headerLines(CURLServiceProvider::Proto),
            "Content-Type: application/x-protobuf;charset=UTF-8\nagent-pid: 4321\n");
  EXPECT_EQ(transport.headerLines(CURLServiceProvider::File), "agent-pid: 4321\n");
  EXPECT_TRUE(transport.setServiceToken("service-1"));
  EXPECT_TRUE(transport.setToken("41"));
  EXPECT_TRUE(transport.setUniqueId("uuid-1"));
  EXPECT_TRUE(transport.setToken("42"));  // set twice: the last value stays
  const std::string identity =
      "agent-pid: 4321\nagent-token: 42\nagent-uuid: uuid-1\nservice-token: service-1\n";
  EXPECT_EQ(transport.headerLines(CURLServiceProvider::Proto),
            "Content-Type: application/x-protobuf;charset=UTF-8\n" + identity);
  EXPECT_EQ(transport.headerLines(CURLServiceProvider::File), identity);

  // What the collector receives on each handle.
  const ComMessage body = registrationBody();
  const ComMessage file = metadataUpload();
  EXPECT_EQ(transport.send(body).error(), 0);
  EXPECT_EQ(transport.send(file).error(), 0);
  body.cleanup();
  auto records = collector_.requests();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.header("agent-pid"), "4321");
    EXPECT_EQ(record.header("agent-token"), "42");
    EXPECT_EQ(record.header("agent-uuid"), "uuid-1");
    EXPECT_EQ(record.header("service-token"), "service-1");
  }
  EXPECT_EQ(records[0].header("Content-Type"), "application/x-protobuf;charset=UTF-8");
  EXPECT_EQ(records[1].header("Content-Type").rfind("multipart/form-data", 0), 0u);
}

TEST_F(CurlTransport, EmptyBodyIsAGetUntilABodyWentOutThenAnEmptyPost) {
  CURLServiceProvider transport;
  start(transport);
  const Agent::PRegisterAgent request = registrationRequest();
  const ComMessage body = ComMessage::fromProto(request, CollectorRestApi::REGISTER_AGENT, nullptr);
  transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  transport.send(body);
  transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  body.cleanup();
  auto records = collector_.requests();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].body, request.SerializeAsString());
  EXPECT_EQ(records[2].method, "POST");
  EXPECT_EQ(records[2].header("Content-Length"), "0");
  EXPECT_EQ(records[2].body, "");
}

TEST_F(CurlTransport, AnyHttpStatusIsASuccessfulTransfer) {
  CURLServiceProvider transport;
  start(transport);
  collector_.setStatus(CollectorRestApi::REGISTER_AGENT, 500);
  const ComMessage body =
      ComMessage::fromProto(registrationRequest(), CollectorRestApi::REGISTER_AGENT, nullptr);
  const ComMessage reply = transport.send(body);
  body.cleanup();
  EXPECT_EQ(reply.error(), 0);
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>().SerializeAsString(),
            Collector::defaultRegistrationReply().SerializeAsString());
  reply.cleanup();
}

TEST_F(CurlTransport, MultipartUploadCarriesFileAndProtoParts) {
  CURLServiceProvider transport;
  start(transport);
  const std::string upload = folder_ + "/metadata.bin";
  std::ofstream(upload) << "file bytes";
  const Agent::PRegisterAgent request = registrationRequest();
  const ComMessage both =
      ComMessage::fromProtoWithFile(request, upload, CollectorRestApi::DOTNET_METADATA_FILE, nullptr);
  const ComMessage fileOnly = ComMessage::fromProtoWithFile(Agent::PRegisterAgent(), upload,
                                                            CollectorRestApi::DOTNET_METADATA_FILE, nullptr);
  EXPECT_EQ(transport.send(both).error(), 0);
  EXPECT_EQ(transport.send(fileOnly).error(), 0);
  both.cleanup();
  EXPECT_TRUE(fs::exists(upload));  // the caller's file is never removed here

  auto records = collector_.requests();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].parts.size(), 2u);
  EXPECT_EQ(records[0].parts[0].name, "file");
  EXPECT_EQ(records[0].parts[0].body, "file bytes");
  EXPECT_EQ(records[0].parts[1].name, "proto");
  EXPECT_EQ(records[0].parts[1].contentType, "application/x-protobuf;charset=UTF-8");
  EXPECT_EQ(records[0].parts[1].body, request.SerializeAsString());
  ASSERT_EQ(records[1].parts.size(), 1u);
  EXPECT_EQ(records[1].parts[0].name, "file");
  EXPECT_EQ(records[1].parts[0].body, "file bytes");
}

// A temporary folder that takes no file: request bodies go out from memory
// as they would from their files, in both forms, and the reply is read
// back from memory.
TEST_F(CurlTransport, BodiesHeldInMemoryGoOutAsFromFiles) {
  CURLServiceProvider transport;
  start(transport);
  const std::string upload = folder_ + "/metadata.bin";
  std::ofstream(upload) << "file bytes";
  TmpdirRedirect tmpdir("curl_memory");
  setenv("TMPDIR", (tmpdir.path() + "/absent").c_str(), 1);
  const Agent::PRegisterAgent request = registrationRequest();
  const ComMessage plain = ComMessage::fromProto(request, CollectorRestApi::REGISTER_AGENT, nullptr);
  const ComMessage multipart =
      ComMessage::fromProtoWithFile(request, upload, CollectorRestApi::DOTNET_METADATA_FILE, nullptr);
  ASSERT_TRUE(plain.inMemory());
  ASSERT_TRUE(multipart.inMemory());
  const ComMessage reply = transport.send(plain);
  EXPECT_EQ(reply.error(), 0);
  EXPECT_TRUE(reply.inMemory());
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>().SerializeAsString(),
            Collector::defaultRegistrationReply().SerializeAsString());
  EXPECT_EQ(transport.send(multipart).error(), 0);

  auto records = collector_.requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].method, "POST");
  EXPECT_EQ(records[0].body, request.SerializeAsString());
  ASSERT_EQ(records[1].parts.size(), 2u);
  EXPECT_EQ(records[1].parts[0].body, "file bytes");
  EXPECT_EQ(records[1].parts[1].name, "proto");
  EXPECT_EQ(records[1].parts[1].body, request.SerializeAsString());
  ComMessage::forgetFolderFaultForTests();
}

TEST_F(CurlTransport, RefusedConnectionGivesTheLibcurlCode) {
  CURLServiceProvider transport;
  start(transport);
  collector_.refuseConnections(true);
  const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(reply.error(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(reply.dataPath(), "");
}

// The transfer's bounds with short limits: a reply that trickles in under
// the speed floor ends once the floor's time is up; one above the floor ends
// at the bound on a whole transfer. Each is a failed transfer with libcurl's
// words on the reply, an agent log line each time naming the path and the
// bound, and a user line the first time of each; the handle then goes on.
TEST_F(CurlTransport, ATransferUnderTheSpeedFloorOrPastItsWholeBoundEnds) {
  CollectorTrouble::forgetForTests();
  CURLServiceProvider::TransferLimits limits;
  limits.lowSpeedBytesPerSec = 1024;
  limits.lowSpeedTimeSec = 1;
  limits.transferTimeoutMs = 3000;
  CURLServiceProvider transport(limits);
  start(transport);
  const std::string base = collector_.baseUrl();
  struct Case {
    const char* name;
    std::chrono::milliseconds every;  // one byte each
    long floorBytes;                  // the speed floor for the case
    long floorSeconds;                // and its time
    std::string told;
    std::string libcurl;
  };
  const Case cases[] = {
      {"under the floor", 20ms, 1024, 1,
       "The transfer of /agent/ra to the collector at " + base +
           " moved less than 1024 bytes a second for 1 s and was ended",
       "Operation too slow"},
      // The floor's time past the whole bound: a stall of the collector's
      // thread on a loaded machine does not end it first.
      {"over the floor, past the whole bound", 20ms, 1, 60,
       "The transfer of /agent/ra to the collector at " + base +
           " took longer than 3 s, the bound on one transfer",
       "Operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CURLServiceProvider::TransferLimits caseLimits = limits;
    caseLimits.lowSpeedBytesPerSec = c.floorBytes;
    caseLimits.lowSpeedTimeSec = c.floorSeconds;
    CURLServiceProvider crawling(caseLimits);
    ASSERT_TRUE(crawling.init("4321", base, true));
    collector_.trickleReplies(CollectorRestApi::REGISTER_AGENT, 1 << 20, c.every);
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const size_t before = warnings().size();
      const ComMessage request = registrationBody();
      const ComMessage reply = crawling.send(request);
      request.cleanup();
      EXPECT_EQ(reply.error(), CURLE_OPERATION_TIMEDOUT);
      EXPECT_EQ(reply.errorText().rfind(c.libcurl, 0), 0u) << reply.errorText();
      reply.cleanup();
      const std::vector<std::string> lines = warnings();
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find("CURLServiceProvider: " + c.told), std::string::npos) << lines.back();
    }
    const std::string userLines = testing::internal::GetCapturedStdout();
    const std::string::size_type first = userLines.find(c.told);
    EXPECT_NE(first, std::string::npos) << userLines;
    EXPECT_EQ(userLines.find(c.told, first + 1), std::string::npos) << userLines;
  }
  collector_.trickleReplies(CollectorRestApi::REGISTER_AGENT, 0, 0ms);
  const ComMessage request = registrationBody();
  const ComMessage reply = transport.send(request);
  request.cleanup();
  EXPECT_EQ(reply.error(), 0);
  reply.cleanup();
  CollectorTrouble::forgetForTests();
}

// A connection that is not made in time (a listener whose queue is full
// takes no more) is the same libcurl code as a crawling transfer, told as
// what it is.
TEST_F(CurlTransport, AConnectionNotMadeInTimeIsToldApartFromACrawl) {
  CollectorTrouble::forgetForTests();
  // A listening socket with no room in its queue, filled by one
  // connection: later connection attempts get no answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  CURLServiceProvider::TransferLimits limits;
  limits.connectTimeoutMs = 300;
  CURLServiceProvider transport(limits);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_TRUE(transport.init("4321", base, true));
  testing::internal::CaptureStdout();
  const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  const std::string userLines = testing::internal::GetCapturedStdout();
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  EXPECT_EQ(reply.error(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(userLines.find("The collector at " + base + " did not take the connection in time (libcurl: "),
            std::string::npos)
      << userLines;
  EXPECT_EQ(userLines.find("moved less than"), std::string::npos) << userLines;
  EXPECT_EQ(CollectorTrouble::lastCause(), "no connection to the collector at " + base + " in time");
  CollectorTrouble::forgetForTests();
}

// Each failure a person causes by a wrong address is told once, with the
// collector's address and its cause; libcurl's words are on the reply.
TEST_F(CurlTransport, AWrongAddressIsToldOnceByItsCause) {
  auto identity = TestCollector::SelfSignedCertificate::create(folder_);
  Collector::Options tls;
  tls.https = true;
  tls.certificateFile = identity.certificateFile;
  tls.privateKeyFile = identity.privateKeyFile;
  Collector secure;
  secure.start(tls);
  collector_.start({});
  const std::string plainPort = std::to_string(collector_.port());
  const std::string tlsPort = std::to_string(secure.port());
  collector_.refuseConnections(true);
  Collector plain;
  plain.start({});
  const std::string openPort = std::to_string(plain.port());
  struct Case {
    std::string base;
    int code;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + plainPort, CURLE_COULDNT_CONNECT,
       "Nothing listens at http://127.0.0.1:" + plainPort + ": the connection was refused (libcurl: "},
      {"http://nosuch.invalid:" + plainPort, CURLE_COULDNT_RESOLVE_HOST,
       "The host of the collector at http://nosuch.invalid:" + plainPort + " does not resolve (libcurl: "},
      {"https://127.0.0.1:" + openPort, CURLE_SSL_CONNECT_ERROR,
       "The collector at https://127.0.0.1:" + openPort + " speaks plain HTTP, not TLS (libcurl: "},
      {"http://127.0.0.1:" + tlsPort, CURLE_RECV_ERROR,
       "The collector at http://127.0.0.1:" + tlsPort +
           " closed the connection without an answer (libcurl: "},
  };
  CollectorTrouble::forgetForTests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    CURLServiceProvider transport;
    ASSERT_TRUE(transport.init("4321", c.base, true));
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
      EXPECT_EQ(reply.error(), c.code);
      EXPECT_FALSE(reply.errorText().empty());
      EXPECT_EQ(reply.errorDescription(), std::to_string(c.code) + " (" + reply.errorText() + ")");
    }
    const std::string userLines = testing::internal::GetCapturedStdout();
    const std::string::size_type first = userLines.find(c.told);
    EXPECT_NE(first, std::string::npos) << userLines;
    EXPECT_EQ(userLines.find(c.told, first + 1), std::string::npos) << userLines;
  }
  EXPECT_TRUE(secure.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
  CollectorTrouble::forgetForTests();
}

// A cancel ends the transfer under way at libcurl's next progress call, and
// every later one at once, as failed transfers that tell nothing.
TEST_F(CurlTransport, ACancelEndsTheTransferUnderWayAndEveryLaterOne) {
  CollectorTrouble::forgetForTests();
  CURLServiceProvider transport;
  start(transport);
  EXPECT_FALSE(transport.cancelled());
  collector_.neverAnswer(true);
  bool wasUnderWay = false;
  std::thread canceller([&] {
    if (collector_.waitFor(CollectorRestApi::PING, 1, 10s)) wasUnderWay = transport.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(wasUnderWay);
  EXPECT_EQ(reply.error(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(reply.errorText(), "cancelled: the agent's communication closes");
  // Far below the agent's bounds (30 s under the floor, 10 minutes whole).
  EXPECT_LT(took, 10s);
  collector_.neverAnswer(false);
  const ComMessage later = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(later.error(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(CollectorTrouble::lastCause(), "");
  EXPECT_FALSE(transport.cancel()) << "no transfer under way";
  EXPECT_EQ(collector_.requests(CollectorRestApi::PING).size(), 1u);
}

// A transfer that still moves at the floor's pace when the cancel comes is
// not cut (it may carry the hit the exit waits for) and ends on its own; one
// begun after the cancel ends at once.
TEST_F(CurlTransport, ACancelLetsATransferThatStillMovesEnd) {
  CollectorTrouble::forgetForTests();
  CURLServiceProvider transport;
  start(transport);
  // 4 KiB every 50 ms, some 80 KiB a second: three seconds, past the
  // window the pace is judged over, and far above the floor.
  constexpr uint64_t kBytes = 240 * 1024;
  collector_.trickleReplies(CollectorRestApi::PING, kBytes, 50ms, 4096);
  bool wasUnderWay = false;
  std::thread canceller([&] {
    if (collector_.waitFor(CollectorRestApi::PING, 1, 10s)) wasUnderWay = transport.cancel();
  });
  ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  canceller.join();
  EXPECT_TRUE(wasUnderWay);
  EXPECT_EQ(reply.error(), 0) << reply.errorText();
  EXPECT_EQ(reply.httpStatus(), 200);
  ASSERT_FALSE(reply.dataPath().empty());
  EXPECT_EQ(fs::file_size(reply.dataPath()), kBytes);
  reply.cleanup();
  collector_.trickleReplies(CollectorRestApi::PING, 0, 0ms);
  const ComMessage later = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(later.error(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(collector_.requests(CollectorRestApi::PING).size(), 1u);
}

TEST_F(CurlTransport, StalledCollectorEndsAsATransferError) {
  CURLServiceProvider::TransferLimits limits;
  limits.lowSpeedTimeSec = 1;  // the agent's 30 s, shortened for the test
  CURLServiceProvider transport(limits);
  start(transport);
  collector_.setDelay(CollectorRestApi::PING, 600s);  // accepts, never answers
  const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(reply.error(), CURLE_OPERATION_TIMEDOUT);
}

// Replies at and over the bound, announced with their length or chunked: one
// at the bound is stored whole; one over it is cut off while it is read,
// leaves no file, fails as REPLY_OVER_BOUND, and one agent log line names its
// size and the bound (one user line for the first of the process). The
// collector streams the padding and stops when the transport hangs up, so the
// gigabyte cases move about as much as the bound.
TEST_F(CurlTransport, RepliesOverTheBoundAreCutOffWhileTheyAreRead) {
  constexpr curl_off_t kBound = 64 * 1024;
  CURLServiceProvider::TransferLimits limits;
  limits.maxReplyBytes = kBound;
  CURLServiceProvider transport(limits);
  start(transport);
  CollectorTrouble::forgetForTests();
  struct Case {
    const char* name;
    uint64_t bytes;
    bool announced;
    bool upload;  // the multipart handle
  };
  const Case cases[] = {
      {"announced, at the bound", kBound, true, false},
      {"chunked, at the bound", kBound, false, false},
      {"announced, one byte over", kBound + 1, true, false},
      {"chunked, one byte over", kBound + 1, false, false},
      {"announced, 2.5 GB", 2500ull << 20, true, false},
      {"chunked, 16 MB", 16ull << 20, false, false},
      {"upload, chunked, 1 MB", 1ull << 20, false, true},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.upload ? CollectorRestApi::DOTNET_METADATA_FILE : CollectorRestApi::REGISTER_AGENT;
    collector_.padReplies(path, c.bytes, c.announced);
    const int filesBefore = ComMessage::liveFiles();
    const ComMessage request = c.upload ? metadataUpload() : registrationBody();
    const size_t linesBefore = warnings().size();
    const ComMessage reply = transport.send(request);
    request.cleanup();
    const std::vector<std::string> lines = warnings();
    if (static_cast<curl_off_t>(c.bytes) <= kBound) {
      EXPECT_EQ(reply.error(), 0);
      EXPECT_EQ(reply.httpStatus(), 200);
      EXPECT_EQ(fs::file_size(reply.dataPath()), c.bytes);
      // Well-formed: the usual reply with a field the schema does not know.
      Agent::PAgentRegistered registered;
      EXPECT_TRUE(reply.parseBody(registered));
      EXPECT_EQ(registered.agent_token(), Collector::defaultRegistrationReply().agent_token());
      EXPECT_EQ(lines.size(), linesBefore);
      reply.cleanup();
      continue;
    }
    EXPECT_EQ(reply.error(), MessageTransport::REPLY_OVER_BOUND);
    EXPECT_EQ(reply.httpStatus(), 0);
    EXPECT_EQ(reply.dataPath(), "");
    EXPECT_EQ(ComMessage::liveFiles(), filesBefore);
    ASSERT_EQ(lines.size(), linesBefore + 1);
    const std::string& line = lines.back();
    EXPECT_NE(line.find("CURLServiceProvider: The collector's reply to " + path), std::string::npos) << line;
    EXPECT_NE(line.find(", over the bound of 65536 bytes on a reply."), std::string::npos) << line;
    if (c.announced) {
      EXPECT_NE(line.find(std::to_string(c.bytes) + " bytes announced"), std::string::npos) << line;
      continue;
    }
    // Counted up to the chunk that crossed the bound, which was not stored.
    const std::string::size_type cut = line.find("cut off: ");
    ASSERT_NE(cut, std::string::npos) << line;
    const long long came = std::stoll(line.substr(cut + 9));
    EXPECT_GT(came, kBound) << line;
    EXPECT_LE(came, kBound + CURL_MAX_WRITE_SIZE) << line;
    EXPECT_NE(line.find(std::to_string(came) + " bytes had come"), std::string::npos) << line;
  }
  const std::string userLines = testing::internal::GetCapturedStdout();
  const std::string::size_type first =
      userLines.find("The collector's reply to /agent/ra was cut off: 65537 bytes announced");
  EXPECT_NE(first, std::string::npos) << userLines;
  EXPECT_EQ(userLines.find("The collector's reply to", first + 1), std::string::npos) << userLines;
  // The handle goes on with the next transfer.
  collector_.padReplies(CollectorRestApi::REGISTER_AGENT, 0, false);
  const ComMessage request = registrationBody();
  const ComMessage reply = transport.send(request);
  request.cleanup();
  EXPECT_EQ(reply.error(), 0);
  EXPECT_EQ(reply.toProto<Agent::PAgentRegistered>().SerializeAsString(),
            Collector::defaultRegistrationReply().SerializeAsString());
  reply.cleanup();
  CollectorTrouble::forgetForTests();
}

// The body callback stores chunks until the one that crosses the bound, which
// it refuses whole, as every one after it.
TEST(CurlReplySink, StoresUpToTheBoundAndRefusesTheChunkThatCrossesIt) {
  TestApplicationServices services("CurlReplySinkTest");
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    std::vector<size_t> taken;  // what the callback returns for each
    size_t stored;
  };
  const Case cases[] = {
      {"up to the bound exactly", {4, 4, 2}, {4, 4, 2}, 10},
      {"one byte over", {4, 4, 2, 1}, {4, 4, 2, 0}, 10},
      {"a chunk across the bound", {4, 4, 4, 1}, {4, 4, 0, 0}, 8},
      {"a first chunk over it", {11, 1}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComMessage reply;
    CURLServiceProvider::ReplySink sink;
    sink.reply = &reply;
    sink.bound = 10;
    std::vector<size_t> taken;
    curl_off_t offered = 0;
    for (size_t chunk : c.chunks) {
      std::string bytes(chunk, 'x');
      offered += static_cast<curl_off_t>(chunk);
      taken.push_back(CURLServiceProvider::writeFunction(bytes.data(), 1, chunk, &sink));
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(sink.received, offered);
    EXPECT_EQ(sink.overBound, c.stored < static_cast<size_t>(offered));
    if (c.stored == 0) {
      EXPECT_EQ(reply.dataPath(), "");
    } else {
      EXPECT_EQ(fs::file_size(reply.dataPath()), c.stored);
    }
    reply.cleanup();
  }
}

// The header callback keeps the last Content-Length of the answer under way;
// a status line starts a new answer (an interim 100 Continue has none).
TEST(CurlReplySink, KeepsTheAnnouncedLengthOfTheLastAnswer) {
  struct Case {
    std::vector<std::string> lines;
    curl_off_t announced;
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 2621440000\r\n", "\r\n"}, 2621440000},
      {{"HTTP/2 200\r\n", "content-length:17\r\n"}, 17},
      {{"HTTP/1.1 200 OK\r\n", "CONTENT-LENGTH: \t 5 \r\n"}, 5},
      {{"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n"}, -1},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: none\r\n"}, -1},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length-Extra: 9\r\n"}, -1},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 99999999999999999999999\r\n"},
       std::numeric_limits<curl_off_t>::max()},
      {{"HTTP/1.1 100 Continue\r\n", "Content-Length: 3\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[1]);
    CURLServiceProvider::ReplySink sink;
    for (std::string line : c.lines) {
      EXPECT_EQ(CURLServiceProvider::headerFunction(line.data(), 1, line.size(), &sink), line.size());
    }
    EXPECT_EQ(sink.announced, c.announced);
  }
}

TEST_F(CurlTransport, HttpsSelfSignedFailsWithVerificationAndWorksWithout) {
  {
    CURLServiceProvider verifying;
    start(verifying, true, true);
    EXPECT_EQ(verifying.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).error(),
              CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(collector_.requests().empty());
  }
  CURLServiceProvider trusting;
  ASSERT_TRUE(trusting.init("4321", collector_.baseUrl(), false));
  const ComMessage reply = trusting.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
  EXPECT_EQ(reply.error(), 0);
  EXPECT_EQ(collector_.requests().size(), 1u);
}

// A refused certificate is told once, on the user log and the agent log,
// with the collector's host and libcurl's reason; the collector's own
// certificate, trusted as an authority, lets every check pass.
TEST_F(CurlTransport, ARefusedCertificateIsToldOnceAndATrustedAuthorityIsTaken) {
  CollectorTrouble::forgetForTests();
  CURLServiceProvider verifying;
  start(verifying, true, true);
  const std::string base = collector_.baseUrl();
  testing::internal::CaptureStdout();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(verifying.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).error(),
              CURLE_PEER_FAILED_VERIFICATION);
  }
  const std::string userLines = testing::internal::GetCapturedStdout();
  const std::string expected =
      CollectorTrouble::ofTransfer(base + CollectorRestApi::PING, CURLE_PEER_FAILED_VERIFICATION,
                                   "SSL certificate problem: self-signed certificate")
          .line;
  EXPECT_EQ(expected.rfind("The collector at " + base +
                               " is refused: its TLS certificate failed verification "
                               "(SSL certificate problem: self-signed certificate, libcurl error 60).",
                           0),
            0u)
      << expected;
  const std::vector<std::string> told = warnings();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(expected), std::string::npos) << told[0];
  const std::string::size_type first = userLines.find("is refused: its TLS certificate failed verification");
  EXPECT_NE(first, std::string::npos) << userLines;
  EXPECT_EQ(userLines.find("is refused", first + 1), std::string::npos) << userLines;
  EXPECT_TRUE(collector_.requests().empty());

  CURLServiceProvider trusting;
  trusting.setCertificateAuthorities(certificateFile_);
  ASSERT_TRUE(trusting.init("4321", base, true));
  EXPECT_EQ(trusting.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).error(), 0);
  EXPECT_EQ(collector_.requests().size(), 1u);
  // A file of authorities that does not exist is a certificate failure too.
  CollectorTrouble::forgetForTests();
  CURLServiceProvider missing;
  missing.setCertificateAuthorities(folder_ + "/absent.pem");
  ASSERT_TRUE(missing.init("4321", base, true));
  testing::internal::CaptureStdout();
  const int code = missing.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).error();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(CollectorTrouble::isCertificateFailure(code)) << code;
  EXPECT_EQ(warnings().size(), 2u);
  CollectorTrouble::forgetForTests();
}

TEST(TlsFailureLine, NamesTheHostWithoutUserOrPath) {
  EXPECT_EQ(
      CollectorTrouble::ofTransfer("https://agent:pw@c.example:8443/in/ping", 60, "reason").line,
      "The collector at https://c.example:8443 is refused: its TLS certificate failed verification "
      "(reason, libcurl error 60). Nothing is sent to it; the agent keeps trying. To trust the authority "
      "that signed it, name its PEM file in the environment variable CURL_CA_BUNDLE or SSL_CERT_FILE.");
  EXPECT_FALSE(CollectorTrouble::isCertificateFailure(CURLE_COULDNT_CONNECT));
  EXPECT_TRUE(CollectorTrouble::isCertificateFailure(CURLE_SSL_CACERT_BADFILE));
}

TEST_F(CurlTransport, LibcurlIsMappedByLoadOrElseAtTheFirstTransfer) {
  // Each case in a process of its own (re-executed, not forked), so no
  // earlier case has mapped libcurl already. This binary, like the agent,
  // does not link it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool load : {true, false}) {
    EXPECT_EXIT(
        {
          const auto mapped = [] {
            void* library = dlopen(CurlLibrary::kDefaultName, RTLD_NOW | RTLD_NOLOAD);
            if (library != nullptr) dlclose(library);
            return library != nullptr;
          };
          int code = mapped() ? 1 : 0;
          CURLServiceProvider transport;
          start(transport);
          if (!transport.setToken("7") || mapped()) code |= 2;
          if (load) {
            transport.load();
            if (!mapped()) code |= 32;
          }
          if (transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).error() != 0) code |= 4;
          if (!mapped()) code |= 8;
          if (collector_.requests().size() != 1 || collector_.requests()[0].header("agent-token") != "7") {
            code |= 16;
          }
          collector_.stop();
          // _Exit skips TearDown and the exit-time removal of test folders,
          // and this process made a folder of its own in SetUp.
          std::error_code ignored;
          fs::remove_all(folder_, ignored);
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << (load ? "with load" : "without load");
  }
}

TEST_F(CurlTransport, MissingLibcurlFailsEveryTransferAndIsLoggedOnce) {
  // Told by the load when there is one, else by the first transfer; never
  // again by the transfers after it.
  for (const bool load : {true, false}) {
    const size_t before = services_.capture().entries().size();
    CURLServiceProvider transport(CURLServiceProvider::TransferLimits{}, "libcurl-absent-for-test.so.4");
    start(transport);
    EXPECT_TRUE(transport.setToken("7"));
    if (load) {
      transport.load();
      transport.load();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
      EXPECT_EQ(reply.error(), CURLE_FAILED_INIT);
      EXPECT_EQ(reply.dataPath(), "");
    }
    const ComMessage body = registrationBody();
    const ComMessage file = metadataUpload();
    EXPECT_EQ(transport.send(body).error(), CURLE_FAILED_INIT);
    EXPECT_EQ(transport.send(file).error(), CURLE_FAILED_INIT);
    body.cleanup();
    EXPECT_TRUE(collector_.requests().empty());
    collector_.stop();

    std::vector<std::string> errors;
    const auto entries = services_.capture().entries();
    for (size_t i = before; i < entries.size(); ++i) {
      if (entries[i].priority <= Poco::Message::PRIO_ERROR) errors.push_back(entries[i].text);
    }
    ASSERT_EQ(errors.size(), 1u) << (load ? "with load" : "without load");
    // The line as logged carries the logger's time and level before the text.
    EXPECT_NE(errors[0].find("CURLServiceProvider: cannot load libcurl-absent-for-test.so.4, "
                             "nothing is sent to the collector: libcurl-absent-for-test.so.4: "
                             "cannot open shared object file"),
              std::string::npos)
        << errors[0];
  }
}

TEST(CurlLibrary, OpensLibcurlOnceWithEveryFunctionAndReportsAMissingOne) {
  std::string error;
  const CurlLibrary* curl = CurlLibrary::open(CurlLibrary::kDefaultName, error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(CurlLibrary::open(CurlLibrary::kDefaultName, error), curl);
  // The resolved functions are libcurl's own: its version string says so.
  EXPECT_EQ(curl->globalInit(CURL_GLOBAL_ALL), CURLE_OK);
  CURL* handle = curl->easyInit();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl->easySetopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  curl_slist* list = curl->slistAppend(nullptr, "a: b");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "a: b");
  curl->slistFreeAll(list);
  curl->easyCleanup(handle);
  curl->globalCleanup();

  // A library that opens but lacks libcurl's functions: refused, by name.
  std::string missing;
  EXPECT_EQ(CurlLibrary::open("libz.so.1", missing), nullptr);
  EXPECT_EQ(missing.rfind("missing function curl_global_init", 0), 0u) << missing;
  std::string absent;
  EXPECT_EQ(CurlLibrary::open("libcurl-absent-for-test.so.4", absent), nullptr);
  EXPECT_NE(absent.find("cannot open shared object file"), std::string::npos) << absent;
}

// Each reply carries its HTTP status; the first 5xx of the process is told
// once (a user line, and an agent warning), whatever follows.
TEST_F(CurlTransport, TheFirstServerErrorIsToldOnce) {
  CollectorTrouble::forgetForTests();
  CURLServiceProvider transport;
  start(transport);
  auto warnings = [this] {
    std::vector<std::string> out;
    for (const auto& entry : services_.capture().entries())
      if (entry.priority == Poco::Message::PRIO_WARNING) out.push_back(entry.text);
    return out;
  };
  EXPECT_EQ(transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).httpStatus(), 200);
  collector_.setStatus(CollectorRestApi::PING, 404);
  EXPECT_EQ(transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr)).httpStatus(), 404);
  EXPECT_TRUE(warnings().empty());
  for (int status : {503, 500, 503}) {
    collector_.setStatus(CollectorRestApi::PING, status);
    const ComMessage reply = transport.send(ComMessage::emptyBody(CollectorRestApi::PING, nullptr));
    EXPECT_EQ(reply.error(), 0);
    EXPECT_EQ(reply.httpStatus(), status);
  }
  const std::vector<std::string> told = warnings();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(CollectorTrouble::ofStatus(collector_.baseUrl() + "/agent/png", 503).line),
            std::string::npos)
      << told[0];
  CollectorTrouble::forgetForTests();
}
