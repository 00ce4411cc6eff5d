// What keeps the agent from the collector, in words: which cause a libcurl
// result or an HTTP status is, what the console line and the exit's summary
// say, and that each kind is told once while the last cause is kept.
#include "protocol/transport/CollectorTrouble.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LogCapture.h"

namespace {

using Kind = CollectorTrouble::Kind;

struct TransferCase {
  std::string url;
  int code;
  std::string text;
  Kind kind;
  std::string summary;
  std::string line;
};

}  // namespace

// Each libcurl result the agent meets, from the request's URL, its code and
// libcurl's words: the collector named by scheme, host and port (no user,
// password, path or query; bytes outside printable ASCII escaped).
TEST(TroubleCauses, ATransferFailureIsNamedByItsCauseAndTheCollectorsAddress) {
  const std::string keeps = " The agent keeps trying.";
  const std::vector<TransferCase> cases = {
      {"http://127.0.0.1:1/agent/png", CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", Kind::NothingListening,
       "nothing listens at http://127.0.0.1:1",
       "Nothing listens at http://127.0.0.1:1: the connection was refused (libcurl: Failed to connect to "
       "127.0.0.1 port 1 after 0 ms: Couldn't connect to server). Check that the collector runs and that "
       "collector.url names its host and port." +
           keeps},
      {"http://agent:secret@nosuch.invalid:8080/base/agent/ra?x=1", CURLE_COULDNT_RESOLVE_HOST,
       "Could not resolve host: nosuch.invalid", Kind::NoSuchHost,
       "the host of the collector at http://nosuch.invalid:8080 does not resolve",
       "The host of the collector at http://nosuch.invalid:8080 does not resolve (libcurl: Could not resolve "
       "host: nosuch.invalid): check the host name in collector.url." +
           keeps},
      {"https://c.example:8443/agent/png", CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: p.invalid",
       Kind::NoSuchProxy, "the proxy for the collector at https://c.example:8443 does not resolve",
       "The proxy for the collector at https://c.example:8443 does not resolve (libcurl: Could not resolve "
       "proxy: p.invalid): check the proxy variables (https_proxy, http_proxy, all_proxy, no_proxy)." +
           keeps},
      {"https://127.0.0.1:9/agent/png", CURLE_SSL_CONNECT_ERROR,
       "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number", Kind::TlsToPlainPort,
       "the collector at https://127.0.0.1:9 speaks plain HTTP, not TLS",
       "The collector at https://127.0.0.1:9 speaks plain HTTP, not TLS (libcurl: OpenSSL/3.0.19: "
       "error:0A00010B:SSL routines::wrong version number): use http:// in collector.url." +
           keeps},
      // The same code with other words (a handshake the server broke off)
      // is no plain-HTTP port: libcurl's words say what it is.
      {"https://127.0.0.1:9/agent/png", CURLE_SSL_CONNECT_ERROR,
       "OpenSSL SSL_connect: Connection reset by peer", Kind::OtherFailure,
       "the collector at https://127.0.0.1:9: OpenSSL SSL_connect: Connection reset by peer, libcurl error "
       "35",
       "The agent cannot reach the collector at https://127.0.0.1:9: OpenSSL SSL_connect: Connection reset "
       "by "
       "peer (libcurl error 35)." +
           keeps},
      {"http://127.0.0.1:9/agent/png", CURLE_RECV_ERROR, "Recv failure: Connection reset by peer",
       Kind::PlainToTlsPort, "the collector at http://127.0.0.1:9 closed the connection without an answer",
       "The collector at http://127.0.0.1:9 closed the connection without an answer (libcurl: Recv failure: "
       "Connection reset by peer), as a port that speaks TLS does to plain HTTP: if the collector speaks "
       "HTTPS, use https:// in collector.url." +
           keeps},
      // libcurl's default scheme is plain HTTP.
      {"localhost:6070/agent/png", CURLE_GOT_NOTHING, "Empty reply from server", Kind::PlainToTlsPort,
       "the collector at localhost:6070 closed the connection without an answer",
       "The collector at localhost:6070 closed the connection without an answer (libcurl: Empty reply from "
       "server), as a port that speaks TLS does to plain HTTP: if the collector speaks HTTPS, use https:// "
       "in "
       "collector.url." +
           keeps},
      {"http://10.1.2.3:6070/agent/png", CURLE_OPERATION_TIMEDOUT,
       "Failed to connect to 10.1.2.3 port 6070 after 10001 ms: Timeout was reached",
       Kind::NoConnectionInTime, "no connection to the collector at http://10.1.2.3:6070 in time",
       "The collector at http://10.1.2.3:6070 did not take the connection in time (libcurl: Failed to "
       "connect "
       "to 10.1.2.3 port 6070 after 10001 ms: Timeout was reached): its host may be down or overloaded, or a "
       "firewall drops the agent's packets." +
           keeps},
      {"https://user:pw@c.example:8443/in/agent/png", CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: self-signed certificate", Kind::CertificateRefused,
       "the TLS certificate of https://c.example:8443 failed verification",
       "The collector at https://c.example:8443 is refused: its TLS certificate failed verification (SSL "
       "certificate problem: self-signed certificate, libcurl error 60). Nothing is sent to it; the agent "
       "keeps "
       "trying. To trust the authority that signed it, name its PEM file in the environment variable "
       "CURL_CA_BUNDLE or SSL_CERT_FILE."},
      {"http://h\x1b[2J:1/agent/png", CURLE_SEND_ERROR, "Send failure: Broken pipe", Kind::OtherFailure,
       "the collector at http://h\\x1B[2J:1: Send failure: Broken pipe, libcurl error 55",
       "The agent cannot reach the collector at http://h\\x1B[2J:1: Send failure: Broken pipe (libcurl error "
       "55)." +
           keeps},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.code) + " " + c.text);
    const CollectorTrouble::Cause cause = CollectorTrouble::ofTransfer(c.url, c.code, c.text);
    EXPECT_EQ(cause.kind, c.kind);
    EXPECT_EQ(cause.code, c.code);
    EXPECT_EQ(cause.summary, c.summary);
    EXPECT_EQ(cause.line, c.line);
  }
}

// An HTTP status: 401 and 403 are the token or account, 404 the collector
// URL's path (named whole), another 4xx a refusal, 5xx the collector's own
// error (any request); refusals say the attempts slow down.
TEST(TroubleCauses, AnHttpStatusIsNamedByWhatThePersonShouldCheck) {
  const std::string slower = " The agent tries again after longer and longer waits, up to 2 minutes.";
  struct Case {
    std::string url;
    int status;
    Kind kind;
    std::string summary;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"http://c.example:6070/agent/ra", 403, Kind::TokenRefused,
       "the collector at http://c.example:6070 refused the agent's token or account with HTTP 403",
       "The collector at http://c.example:6070 refuses the agent's registration with HTTP 403: it does not "
       "take "
       "the agent's token or account. Check the token option (or org.id, account.id and project.id)." +
           slower},
      {"http://c.example:6070/agent/ra", 401, Kind::TokenRefused,
       "the collector at http://c.example:6070 refused the agent's token or account with HTTP 401",
       "The collector at http://c.example:6070 refuses the agent's registration with HTTP 401: it does not "
       "take "
       "the agent's token or account. Check the token option (or org.id, account.id and project.id)." +
           slower},
      {"http://u:p@c.example:6070/colector/agent/ra", 404, Kind::PathNotFound,
       "the collector at http://c.example:6070 answered HTTP 404 to the path /colector/agent/ra",
       "The collector at http://c.example:6070 answers HTTP 404 (not found) to the path /colector/agent/ra: "
       "check the path in collector.url, which the agent's own paths (/agent/...) follow." +
           slower},
      {"http://c.example:6070/agent/ra", 410, Kind::Refused,
       "the collector at http://c.example:6070 refused the registration with HTTP 410",
       "The collector at http://c.example:6070 refuses the agent's registration with HTTP 410." + slower},
      {"http://c.example:6070/agent/hv5", 503, Kind::ServerError,
       "the collector at http://c.example:6070 answered HTTP 503",
       "The collector answers with HTTP status 503, an error on its side: it takes no message for now. The "
       "agent keeps trying."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    const CollectorTrouble::Cause cause = CollectorTrouble::ofStatus(c.url, c.status);
    EXPECT_EQ(cause.kind, c.kind);
    EXPECT_EQ(cause.summary, c.summary);
    EXPECT_EQ(cause.line, c.line);
  }
}

// The transfer's own bounds name the path, the bound and the collector.
TEST(TroubleCauses, TheTransfersBoundsNameThePathAndTheBound) {
  const CollectorTrouble::Cause stalled =
      CollectorTrouble::transferStalled("http://u:p@127.0.0.1:7/agent/hv5", 1024, 30);
  EXPECT_EQ(stalled.kind, Kind::TransferStalled);
  EXPECT_EQ(stalled.summary,
            "a transfer to the collector at http://127.0.0.1:7 moved less than 1024 bytes a second for 30 s");
  EXPECT_EQ(stalled.line,
            "The transfer of /agent/hv5 to the collector at http://127.0.0.1:7 moved less than 1024 bytes a "
            "second for 30 s and was ended: it counts as a failed transfer. The agent keeps trying.");
  const CollectorTrouble::Cause tooLong =
      CollectorTrouble::transferTooLong("http://127.0.0.1:7/agent/ra", 600);
  EXPECT_EQ(tooLong.kind, Kind::TransferTooLong);
  EXPECT_EQ(tooLong.summary, "a transfer to the collector at http://127.0.0.1:7 took longer than 600 s");
  EXPECT_EQ(
      tooLong.line,
      "The transfer of /agent/ra to the collector at http://127.0.0.1:7 took longer than 600 s, the bound "
      "on one transfer, and was ended: it counts as a failed transfer. The agent keeps trying.");
  const CollectorTrouble::Cause over =
      CollectorTrouble::replyOverBound("http://127.0.0.1:7/agent/poll", 70000, true, 65536);
  EXPECT_EQ(over.kind, Kind::ReplyOverBound);
  EXPECT_EQ(
      over.line,
      "The collector's reply to /agent/poll was cut off: 70000 bytes announced, over the bound of 65536 "
      "bytes on a reply. It counts as a failed transfer; the agent keeps trying.");
}

// The first cause of each kind is told, on the console and in the agent log;
// a cause of another libcurl code is a kind of its own among the others. The
// last cause is kept whether told or not, until a registration is accepted.
TEST(TroubleTelling, TheFirstOfEachKindIsToldAndTheLastIsKept) {
  TestApplicationServices services("TroubleTellingTest");
  CollectorTrouble::forgetForTests();
  const std::string url = "http://127.0.0.1:1/agent/png";
  const CollectorTrouble::Cause refused = CollectorTrouble::ofTransfer(url, CURLE_COULDNT_CONNECT, "refused");
  const CollectorTrouble::Cause sendError =
      CollectorTrouble::ofTransfer(url, CURLE_SEND_ERROR, "broken pipe");
  const CollectorTrouble::Cause partial = CollectorTrouble::ofTransfer(url, CURLE_PARTIAL_FILE, "short");
  const CollectorTrouble::Cause token = CollectorTrouble::ofStatus(url, 403);
  testing::internal::CaptureStdout();
  for (const CollectorTrouble::Cause* cause :
       {&refused, &refused, &sendError, &partial, &sendError, &token, &refused, &token}) {
    CollectorTrouble::tell(*cause);
  }
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CollectorTrouble::lastCause(), token.summary);
  std::vector<std::string> warnings;
  for (const auto& entry : services.capture().entries()) {
    if (entry.priority == Poco::Message::PRIO_WARNING) warnings.push_back(entry.text);
  }
  const std::vector<const CollectorTrouble::Cause*> told = {&refused, &sendError, &partial, &token};
  ASSERT_EQ(warnings.size(), told.size());
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_NE(warnings[i].find(told[i]->line), std::string::npos) << warnings[i];
    const std::string::size_type first = console.find(told[i]->line);
    EXPECT_NE(first, std::string::npos) << console;
    EXPECT_EQ(console.find(told[i]->line, first + 1), std::string::npos) << console;
  }

  // Told each time in the agent log, on the console the first time.
  const CollectorTrouble::Cause stalled = CollectorTrouble::transferStalled(url, 1024, 30);
  testing::internal::CaptureStdout();
  CollectorTrouble::tellEachTime(stalled, "Tag: ");
  CollectorTrouble::tellEachTime(stalled, "Tag: ");
  const std::string stalledConsole = testing::internal::GetCapturedStdout();
  EXPECT_EQ(services.capture().entries().size(), warnings.size() + 2);
  EXPECT_NE(services.capture().entries().back().text.find("Tag: " + stalled.line), std::string::npos);
  const std::string::size_type first = stalledConsole.find(stalled.line);
  EXPECT_NE(first, std::string::npos) << stalledConsole;
  EXPECT_EQ(stalledConsole.find(stalled.line, first + 1), std::string::npos) << stalledConsole;
  EXPECT_EQ(CollectorTrouble::lastCause(), stalled.summary);

  CollectorTrouble::registrationAccepted();
  EXPECT_EQ(CollectorTrouble::lastCause(), "");
  // Told once for the process: a later outage is in the agent log's own
  // lines, and the exit line names it.
  testing::internal::CaptureStdout();
  CollectorTrouble::tell(refused);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(CollectorTrouble::lastCause(), refused.summary);
  CollectorTrouble::forgetForTests();
}
