#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "protocol/messages/Agent.pb.h"
#include "protocol/messages/Service.pb.h"
#include "protocol/messages/Settings.pb.h"
#include "protocol/messages/Zuvivu.pb.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace TestCollector {

class Server;

// One request as the collector received it.
struct RecordedRequest {
  int sequence = 0;  // 1 for the first request
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The body decoded as the path's request message; null when the path has
  // no protobuf body, the body is empty, or it did not decode.
  std::shared_ptr<const google::protobuf::Message> message;
  // The body is not the path's message: it did not parse, or it carries
  // fields the schema does not know. Such a request is answered 400.
  bool decodeFailed = false;
  std::string decodeError;  // why, when decodeFailed
  // The named parts of a multipart/form-data body, in arrival order.
  struct Part {
    std::string name;
    std::string contentType;
    std::string body;
  };
  std::vector<Part> parts;

  // Value of the first header of that name (any case), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;

  template <typename T>
  T bodyAs() const {
    T parsed;
    parsed.ParseFromString(body);
    return parsed;
  }

  // The record as one JSON object: sequence, method, path, headers, body size
  // and the decoded message (protobuf's JSON printer), or null; an
  // undecodable one adds its decode error and the body in base64.
  std::string toJson() const;
};

// A collector for tests: answers the agent's protocol on a loopback port over
// HTTP or HTTPS, records every request, and lets a test script its answers.
// Thread-safe; the server runs on its own threads.
class Collector {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: an ephemeral port
    bool https = false;
    std::string certificateFile;  // PEM, required with https
    std::string privateKeyFile;   // PEM, required with https
    // When set, every request is written there as JSON. start() creates the
    // folder (with its parents, mode 0700) or throws when it cannot write there.
    std::string dumpFolder;
    // Called for every recorded request, on a server thread.
    std::function<void(const RecordedRequest&)> onRequest;
  };

  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts listening; throws on failure (port taken, bad certificate, a dump
  // folder that cannot be written).
  void start(const Options& options);
  // Creates `folder` with its parents (mode 0700) when missing and checks that
  // a file can be created in it; throws std::runtime_error naming the folder
  // and the reason otherwise.
  static void prepareDumpFolder(const std::string& folder);
  void stop();
  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://...", without a trailing "/".
  std::string baseUrl() const;

  // --- scripting ---
  // The standing registration reply; the default lets an agent reach the
  // enabled state (token, unique id, service, deployment, internal settings,
  // application settings with filters).
  void setRegistrationReply(const Agent::PAgentRegistered& reply);
  void rejectRegistration(const std::string& reason, bool forever, int retryTimeoutSec);
  // An accepting reply that pushes the agent's shipped filters and redaction
  // with the collector's patterns (ShippedDefaults).
  static Agent::PAgentRegistered defaultRegistrationReply();
  // An accepting reply that pushes these filters (the text of a
  // "filters.yaml") and this redaction.
  static Agent::PAgentRegistered registrationReply(const std::string& filtersYaml,
                                                   const Zuvivu::PDuzaraSettings& redaction);

  // The standing poll reply (default: should_dormant false, never empty).
  void setPollReply(const Service::PAgentPollResponse& reply);
  // One-shot poll replies, used in order before the standing one.
  void queuePollReply(const Service::PAgentPollResponse& reply);
  void pushSettings(const Agent::PInternalSettings& settings,
                    const AppSettings::PApplicationSetting& appSettings);
  void requestRegistration();

  // Holds the reply to every request on `path` for `delay`; zero removes it
  // and lets the replies held at that moment go out at once.
  void setDelay(const std::string& path, std::chrono::milliseconds delay);
  // Answers every request on `path` with `status` (0 removes it); the body
  // stays the path's usual reply.
  void setStatus(const std::string& path, int status);
  // Answers every request on `path` with `page` as an HTML page in place of
  // the path's usual reply ("" removes it), with the path's status: a web
  // server or a proxy where the collector should be.
  void answerWithPage(const std::string& path, const std::string& page);
  // Closes the listening socket so that connections are refused; false
  // listens again on the same port.
  void refuseConnections(bool refuse);
  // Pads the reply to every request on `path` to `bytes` bytes (0 ends it):
  // the path's usual reply, then one field its schema does not know, which a
  // parser keeps aside, so the reply stays a well-formed message (at least
  // the usual reply and the field's few header bytes). The padding goes out
  // in pieces and is never held whole, so a test can play a reply of
  // gigabytes. `announced`: sent with its Content-Length; otherwise chunked,
  // so the client learns its size only by reading it.
  void padReplies(const std::string& path, uint64_t bytes, bool announced);

  // Answers every request on `path` with a reply that announces
  // `announcedBytes` (its Content-Length) and sends `stepBytes` (one byte
  // unless given) every `interval`: a collector, or a link, that all but
  // stands still, or with larger steps a slow one that still moves. A zero
  // `announcedBytes` ends it: the replies under way then stop short of what
  // they announced and their connections close, as when the collector
  // stops.
  void trickleReplies(const std::string& path, uint64_t announcedBytes, std::chrono::milliseconds interval,
                      uint64_t stepBytes = 1);

  // --- a collector in trouble ---
  // Answers every request with `status` and no body, whatever its path (0
  // ends it): a collector failing as a whole, as a server error page carries
  // no message. A broken body still gets its 400.
  void answerEveryRequestWith(int status);
  // While on, every request is accepted and read (and recorded), and then
  // never answered: the client waits until it gives up or the collector
  // stops. Off lets the requests held at that moment go on to their answers.
  void neverAnswer(bool on);
  // Goes down `downAfter` from now (stops listening, drops the connections
  // open, so that connections are refused) and comes back `upAfter` from now
  // on the same port; `changed` (optional, on the outage's own thread) hears
  // each step with whether the collector listens. stop() ends a scheduled
  // outage. Throws when one is scheduled already.
  void scheduleOutage(std::chrono::milliseconds downAfter, std::chrono::milliseconds upAfter,
                      std::function<void(bool listening)> changed = {});

  // --- records ---
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  // Waits until at least `count` requests on `path` arrived; false on time-out.
  bool waitFor(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();
  // Requests whose body did not decode as their path's message since start;
  // clearRequests() does not reset it, so no broken request goes unnoticed.
  size_t undecodableCount() const;

  // Serves one request; called by the server's handler threads.
  void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

 private:
  void listen();
  std::string replyFor(const RecordedRequest& request, int& status);
  int scriptedStatus(const std::string& path, int status) const;
  void dump(const RecordedRequest& request);
  void reportDumpFailure(const std::string& file, const char* operation, int error);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Options options_;
  uint16_t port_ = 0;
  bool stopping_ = false;
  int activeHandlers_ = 0;
  std::unique_ptr<Server> server_;
  std::vector<RecordedRequest> records_;
  int nextSequence_ = 1;
  size_t undecodable_ = 0;
  std::set<std::string> reportedDumpFailures_;
  Agent::PAgentRegistered registrationReply_;
  Service::PAgentPollResponse pollReply_;
  std::deque<Service::PAgentPollResponse> queuedPollReplies_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::string> pages_;
  struct Padding {
    uint64_t bytes = 0;
    bool announced = false;
  };
  std::map<std::string, Padding> paddings_;
  struct Trickle {
    uint64_t bytes = 0;
    std::chrono::milliseconds interval{0};
    uint64_t step = 1;
  };
  std::map<std::string, Trickle> trickles_;
  // Sends one trickled reply until it is whole, its trickle ends, the
  // client goes or the collector stops.
  void sendTrickle(Poco::Net::HTTPServerResponse& response, const std::string& path, const Trickle& trickle);
  int everyStatus_ = 0;
  bool neverAnswer_ = false;
  std::thread outage_;
};

}  // namespace TestCollector
