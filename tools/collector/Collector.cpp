#include "tools/collector/Collector.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <Poco/Base64Encoder.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "protocol/messages/LiveDebugging.pb.h"
#include "tools/collector/CollectorCatalog.h"
#include "tools/collector/ShippedDefaults.h"

namespace TestCollector {
namespace {

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string base64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder.rdbuf()->setLineLength(0);
  encoder << bytes;
  encoder.close();
  return out.str();
}

std::string errnoText(int error) {
  return std::strerror(error);
}

// The field that pads a reply: far above the numbers the protocol's
// messages use, and outside protobuf's reserved range.
constexpr uint64_t kPaddingField = 9999;
// Length-delimited.
constexpr uint64_t kPaddingTag = kPaddingField << 3 | 2;

size_t varintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// `value` as a varint of `width` bytes, at least its shortest: a longer one
// carries continuation bytes that add nothing, which parsers read as the
// same number.
std::string varint(uint64_t value, size_t width) {
  std::string out;
  for (size_t i = 1; i < width; ++i, value >>= 7) out += static_cast<char>(0x80 | (value & 0x7f));
  out += static_cast<char>(value);
  return out;
}

// The padding field's tag and length, for a reply of `total` bytes whose
// message takes `before`. Where the shortest varint of the length would
// leave the total one byte short, the length is written a byte longer.
std::string paddingHeader(uint64_t before, uint64_t total) {
  const std::string tag = varint(kPaddingTag, varintSize(kPaddingTag));
  const uint64_t fixed = before + tag.size();
  for (size_t width = 1; width <= 10 && fixed + width <= total; ++width) {
    const uint64_t length = total - fixed - width;
    if (varintSize(length) <= width) return tag + varint(length, width);
  }
  return tag + varint(0, 1);
}

// Sends `reply` padded as Collector::padReplies says, in pieces; stops when
// the client went away.
void sendPadded(Poco::Net::HTTPServerResponse& response, const std::string& reply, uint64_t bytes,
                bool announced) {
  const std::string header = paddingHeader(reply.size(), bytes);
  const uint64_t head = reply.size() + header.size();
  const uint64_t total = bytes > head ? bytes : head;
  if (announced) {
    response.setContentLength64(static_cast<Poco::Int64>(total));
  } else {
    response.setChunkedTransferEncoding(true);
  }
  std::ostream& out = response.send();
  out << reply << header;
  static const std::string piece(64 * 1024, '\0');
  for (uint64_t left = total - head; left > 0 && out;) {
    const size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.flush();
}

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(Collector& collector) : collector_(collector) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) override {
    collector_.handle(request, response);
  }

 private:
  Collector& collector_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit HandlerFactory(Collector& collector) : collector_(collector) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(collector_);
  }
  // Tells the connections that the server stopped (`abort`: close the
  // ones under way), as Poco's HTTPServer::stopAll does.
  void stopped(const void* server, bool abort) { serverStopped.notify(server, abort); }

 private:
  Collector& collector_;
};

// One connection: Poco's HTTP session, except that on the plain port a TLS
// greeting (a client that speaks https:// to it) is answered 400 at once
// and closed, as web servers do. Poco's parser would take the greeting's
// bytes for a request line and, when a random byte in them reads as a
// blank, wait for the rest of a request that never comes, until the client
// gives up (measured: about one attempt in three).
class Connection : public Poco::Net::TCPServerConnection {
 public:
  Connection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
             Poco::SharedPtr<HandlerFactory> factory, bool plain)
      : TCPServerConnection(socket),
        params_(std::move(params)),
        factory_(std::move(factory)),
        plain_(plain) {}
  void run() override {
    if (plain_ && tlsGreeting()) return;
    Poco::Net::HTTPServerConnection http(socket(), params_, factory_);
    http.run();
  }

 private:
  bool tlsGreeting() {
    static const char kBadRequest[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    try {
      socket().setReceiveTimeout(params_->getTimeout());
      unsigned char first = 0;
      // A TLS record of the handshake begins with 22.
      if (socket().receiveBytes(&first, 1, MSG_PEEK) != 1 || first != 0x16) return false;
      socket().sendBytes(kBadRequest, sizeof kBadRequest - 1);
      socket().shutdown();
    } catch (...) {
    }
    return true;
  }

  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::SharedPtr<HandlerFactory> factory_;
  bool plain_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  ConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, Poco::SharedPtr<HandlerFactory> factory,
                    bool plain)
      : params_(std::move(params)), factory_(std::move(factory)), plain_(plain) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new Connection(socket, params_, factory_, plain_);
  }

 private:
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::SharedPtr<HandlerFactory> factory_;
  bool plain_;
};

void initializeSslOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

// The parts of a multipart/form-data body; none when it is not one or does
// not parse.
std::vector<RecordedRequest::Part> multipartParts(const Poco::Net::HTTPServerRequest& request,
                                                  const std::string& body) {
  std::vector<RecordedRequest::Part> parts;
  if (request.getContentType().rfind("multipart/form-data", 0) != 0) return parts;
  try {
    std::string mediaType;
    Poco::Net::NameValueCollection contentType;
    Poco::Net::MessageHeader::splitParameters(request.getContentType(), mediaType, contentType);
    std::istringstream in(body);
    Poco::Net::MultipartReader reader(in, contentType.get("boundary", ""));
    while (reader.hasNextPart()) {
      Poco::Net::MessageHeader header;
      reader.nextPart(header);
      RecordedRequest::Part part;
      std::string disposition;
      Poco::Net::NameValueCollection parameters;
      Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                                parameters);
      part.name = parameters.get("name", "");
      part.contentType = header.get("Content-Type", "");
      Poco::StreamCopier::copyToString(reader.stream(), part.body);
      parts.push_back(std::move(part));
    }
  } catch (const std::exception&) {
    // Poco's exceptions are standard ones too: a torn body has no parts.
  }
  return parts;
}

}  // namespace

// The listening server: Poco's TCP server with the connections above.
class Server : public Poco::Net::TCPServer {
 public:
  Server(Poco::SharedPtr<HandlerFactory> factory, const Poco::Net::ServerSocket& socket,
         Poco::Net::HTTPServerParams::Ptr params, bool plain)
      : TCPServer(new ConnectionFactory(params, factory, plain), socket, params), factory_(factory) {}
  ~Server() override = default;
  // Stops accepting, and with `abort` closes the connections under way.
  void stopAll(bool abort) {
    stop();
    factory_->stopped(this, abort);
  }

 private:
  Poco::SharedPtr<HandlerFactory> factory_;
};

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (sameName(entry.first, name)) return true;
  }
  return false;
}

std::string RecordedRequest::toJson() const {
  std::string out = "{\"sequence\":" + std::to_string(sequence) +
                    ",\"method\":" + Catalog::jsonString(method) + ",\"path\":" + Catalog::jsonString(path) +
                    ",\"headers\":{";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ",";
    out += Catalog::jsonString(headers[i].first) + ":" + Catalog::jsonString(headers[i].second);
  }
  out += "},\"body_size\":" + std::to_string(body.size()) + ",\"message\":";
  out += message ? Catalog::toJson(*message) : "null";
  if (decodeFailed) {
    out += ",\"decode_error\":" + Catalog::jsonString(decodeError) +
           ",\"body_base64\":" + Catalog::jsonString(base64(body));
  }
  return out + "}";
}

Collector::Collector() : registrationReply_(defaultRegistrationReply()) {
  pollReply_.set_should_dormant(false);
}

Collector::~Collector() {
  try {
    stop();
  } catch (...) {
  }
}

Agent::PAgentRegistered Collector::defaultRegistrationReply() {
  return registrationReply(ShippedDefaults::filtersYaml(), ShippedDefaults::redaction());
}

Agent::PAgentRegistered Collector::registrationReply(const std::string& filtersYaml,
                                                     const Zuvivu::PDuzaraSettings& redaction) {
  Agent::PAgentRegistered reply;
  reply.set_agent_token(42);
  reply.set_agent_unique_id("collector-agent-0001");
  reply.set_service_name("test-service");
  reply.set_deployment_id(7);
  Agent::PInternalSettings* init = reply.mutable_init_data();
  // Any field makes the agent settings non-empty, which is what marks them received.
  init->mutable_agent_settings()->set_diri_enabled(true);
  // The agent replaces its redaction with this, and its filters for the next
  // start with the text below: both are what a collector configured with
  // nothing else sends.
  *init->mutable_duzara_settings() = redaction;
  init->set_service_token("service-token-0001");
  init->set_service_unique_key(1001);
  AppSettings::PApplicationSetting* app = reply.mutable_app_settings();
  app->set_settingsid("settings-1");
  app->mutable_filters_settings()->set_filters_as_yaml(filtersYaml);
  app->mutable_filters_settings()->set_filters_version(1);
  return reply;
}

void Collector::start(const Options& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (server_) throw std::logic_error("collector already started");
  if (options.https && (options.certificateFile.empty() || options.privateKeyFile.empty())) {
    throw std::invalid_argument("https needs a certificate and a private key");
  }
  if (!options.dumpFolder.empty()) prepareDumpFolder(options.dumpFolder);
  options_ = options;
  port_ = options.port;
  stopping_ = false;
  listen();
}

void Collector::prepareDumpFolder(const std::string& folder) {
  auto fail = [&folder](const std::string& reason) {
    throw std::runtime_error("cannot write to the dump folder " + folder + ": " + reason);
  };
  // Each missing level in turn, so that the parents get 0700 too.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string level = folder.substr(0, end);
    if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) fail(errnoText(errno));
    if (end == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) fail(errnoText(errno));
  if (!S_ISDIR(info.st_mode)) fail("not a folder");
  // Permission bits say nothing to root and nothing of read-only or virtual
  // file systems: only creating a file tells.
  std::string probe = folder + "/.collector-probe-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) fail(errnoText(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

namespace {

// A child process the test starts (the JVM under test) must not inherit the
// listening socket: while it holds a copy, closing ours does not stop the
// kernel from accepting connections into a queue no one serves.
void closeOnExec(const Poco::Net::Socket& socket) {
  const int flags = ::fcntl(socket.impl()->sockfd(), F_GETFD);
  if (flags >= 0) ::fcntl(socket.impl()->sockfd(), F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void Collector::listen() {
  Poco::Net::SocketAddress address(options_.bindAddress, port_);
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(16);
  params->setMaxQueued(64);
  params->setKeepAlive(true);
  if (options_.https) {
    initializeSslOnce();
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, options_.privateKeyFile,
                               options_.certificateFile, "", Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureServerSocket socket(address, 64, context);
    closeOnExec(socket);
    server_ = std::make_unique<Server>(new HandlerFactory(*this), socket, params, false);
  } else {
    Poco::Net::ServerSocket socket(address, 64);
    closeOnExec(socket);
    server_ = std::make_unique<Server>(new HandlerFactory(*this), socket, params, true);
  }
  port_ = server_->port();
  server_->start();
}

void Collector::stop() {
  std::unique_ptr<Server> server;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    server = std::move(server_);
  }
  // A scheduled outage ends at once; it never listens again once stopping.
  if (outage_.joinable()) outage_.join();
  if (server) server->stopAll(true);
  // Handlers run on Poco's pool threads and reach back into this object:
  // wait for them before anything is destroyed.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return activeHandlers_ == 0; });
}

uint16_t Collector::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

std::string Collector::baseUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string host = options_.bindAddress == "0.0.0.0" ? "127.0.0.1" : options_.bindAddress;
  return std::string(options_.https ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void Collector::setRegistrationReply(const Agent::PAgentRegistered& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrationReply_ = reply;
}

void Collector::rejectRegistration(const std::string& reason, bool forever, int retryTimeoutSec) {
  Agent::PAgentRegistered reply;
  reply.set_success(false);
  Agent::PRejectAgentDetails* details = reply.mutable_rejection_details();
  details->set_reject_reason(reason);
  details->set_reject_forever(forever);
  details->set_retry_timeout_sec(retryTimeoutSec);
  setRegistrationReply(reply);
}

void Collector::setPollReply(const Service::PAgentPollResponse& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  pollReply_ = reply;
}

void Collector::queuePollReply(const Service::PAgentPollResponse& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queuedPollReplies_.push_back(reply);
}

void Collector::pushSettings(const Agent::PInternalSettings& settings,
                             const AppSettings::PApplicationSetting& appSettings) {
  Service::PAgentPollResponse reply;
  reply.set_should_dormant(false);
  *reply.mutable_settings() = settings;
  *reply.mutable_app_settings() = appSettings;
  queuePollReply(reply);
}

void Collector::requestRegistration() {
  Service::PAgentPollResponse reply;
  reply.set_request_for_registration(true);
  queuePollReply(reply);
}

void Collector::setDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delay.count() > 0) {
    delays_[path] = delay;
    return;
  }
  delays_.erase(path);
  // Replies held now go out at once.
  changed_.notify_all();
}

void Collector::setStatus(const std::string& path, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status > 0) {
    statuses_[path] = status;
  } else {
    statuses_.erase(path);
  }
}

void Collector::answerWithPage(const std::string& path, const std::string& page) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!page.empty()) {
    pages_[path] = page;
  } else {
    pages_.erase(path);
  }
}

void Collector::refuseConnections(bool refuse) {
  std::unique_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse) {
      server = std::move(server_);
    } else if (!server_ && !stopping_) {
      listen();
    }
  }
  if (server) server->stopAll(true);
}

void Collector::padReplies(const std::string& path, uint64_t bytes, bool announced) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes > 0) {
    paddings_[path] = Padding{bytes, announced};
  } else {
    paddings_.erase(path);
  }
}

void Collector::trickleReplies(const std::string& path, uint64_t announcedBytes,
                               std::chrono::milliseconds interval, uint64_t stepBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (announcedBytes > 0) {
    trickles_[path] = Trickle{announcedBytes, interval, stepBytes > 0 ? stepBytes : 1};
  } else {
    trickles_.erase(path);
    // The replies under way end now.
    changed_.notify_all();
  }
}

void Collector::sendTrickle(Poco::Net::HTTPServerResponse& response, const std::string& path,
                            const Trickle& trickle) {
  response.setContentLength64(static_cast<Poco::Int64>(trickle.bytes));
  // Cut short, the reply must end its connection: what follows on a kept
  // connection would be read as the rest of its body.
  response.setKeepAlive(false);
  std::ostream& out = response.send();
  out.flush();
  for (uint64_t sent = 0; sent < trickle.bytes && out;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, trickle.interval,
                            [this, &path] { return stopping_ || trickles_.find(path) == trickles_.end(); })) {
        return;
      }
    }
    const uint64_t step = std::min(trickle.step, trickle.bytes - sent);
    for (uint64_t i = 0; i < step; ++i) out.put('\0');
    out.flush();
    sent += step;
  }
}

void Collector::answerEveryRequestWith(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  everyStatus_ = status > 0 ? status : 0;
}

void Collector::neverAnswer(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  neverAnswer_ = on;
  // The requests held now go on.
  if (!on) changed_.notify_all();
}

void Collector::scheduleOutage(std::chrono::milliseconds downAfter, std::chrono::milliseconds upAfter,
                               std::function<void(bool listening)> changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outage_.joinable()) throw std::logic_error("an outage is scheduled already");
  const auto start = std::chrono::steady_clock::now();
  outage_ = std::thread([this, down = start + downAfter, up = start + upAfter, changed = std::move(changed)] {
    for (bool listening : {false, true}) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, listening ? up : down, [this] { return stopping_; })) return;
      }
      refuseConnections(!listening);
      if (changed) changed(listening);
    }
  });
}

std::vector<RecordedRequest> Collector::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<RecordedRequest> Collector::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& record : records_) {
    if (record.path == path) matching.push_back(record);
  }
  return matching;
}

bool Collector::waitFor(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& record : records_) seen += record.path == path ? 1 : 0;
    return seen >= count;
  });
}

void Collector::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

size_t Collector::undecodableCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecodable_;
}

void Collector::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++activeHandlers_;
  }
  try {
    RecordedRequest record;
    record.method = request.getMethod();
    record.path = Poco::URI(request.getURI()).getPath();
    for (const auto& entry : request) record.headers.emplace_back(entry.first, entry.second);
    Poco::StreamCopier::copyToString(request.stream(), record.body);
    record.parts = multipartParts(request, record.body);
    // A multipart upload carries its message in the part named "proto".
    const std::string* encoded = &record.body;
    for (const auto& part : record.parts) {
      if (part.name == "proto") encoded = &part.body;
    }
    if (!encoded->empty() && (record.parts.empty() || encoded != &record.body)) {
      std::unique_ptr<google::protobuf::Message> message = Catalog::newRequestMessage(record.path);
      // Partial parsing keeps a message that lacks a required field visible.
      if (message && !message->ParsePartialFromString(*encoded)) {
        record.decodeFailed = true;
        record.decodeError = "not a " + message->GetDescriptor()->full_name() + " message";
      } else if (message) {
        record.decodeError = Catalog::unknownField(*message);
        record.decodeFailed = !record.decodeError.empty();
        if (!record.decodeFailed) record.message = std::move(message);
      }
    }

    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      record.sequence = nextSequence_++;
      if (record.decodeFailed) ++undecodable_;
      records_.push_back(record);
      auto it = delays_.find(record.path);
      if (it != delays_.end()) delay = it->second;
    }
    changed_.notify_all();
    if (options_.onRequest) options_.onRequest(record);
    if (!options_.dumpFolder.empty()) dump(record);

    bool unanswered = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (delay.count() > 0) {
        changed_.wait_for(
            lock, delay, [this, &record] { return stopping_ || delays_.find(record.path) == delays_.end(); });
      }
      changed_.wait(lock, [this] { return stopping_ || !neverAnswer_; });
      unanswered = neverAnswer_;
    }

    int status = 200;
    std::string reply = replyFor(record, status);
    const char* contentType = "application/x-protobuf";
    Padding padding;
    Trickle trickle;
    // A scripted status never hides a broken body's 400.
    if (!record.decodeFailed) {
      status = scriptedStatus(record.path, status);
      std::lock_guard<std::mutex> lock(mutex_);
      auto page = pages_.find(record.path);
      if (page != pages_.end()) {
        reply = page->second;
        contentType = "text/html";
      }
      if (everyStatus_ > 0) {
        status = everyStatus_;
        reply.clear();
      }
      auto padded = paddings_.find(record.path);
      if (padded != paddings_.end()) padding = padded->second;
      auto trickled = trickles_.find(record.path);
      if (trickled != trickles_.end()) trickle = trickled->second;
    }
    // Held until the collector stopped: its connection closes unanswered.
    if (!unanswered) {
      response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
      response.setContentType(contentType);
      if (trickle.bytes > 0) {
        sendTrickle(response, record.path, trickle);
      } else if (padding.bytes > 0) {
        sendPadded(response, reply, padding.bytes, padding.announced);
      } else {
        response.setContentLength(static_cast<std::streamsize>(reply.size()));
        response.sendBuffer(reply.data(), reply.size());
      }
    }
  } catch (...) {
    // The client went away or the server is stopping: nothing to answer.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --activeHandlers_;
  changed_.notify_all();
}

std::string Collector::replyFor(const RecordedRequest& request, int& status) {
  status = 200;
  // A broken body must not get the answer a good one would: the agent (and
  // the test watching it) would go on as if it had been delivered.
  if (request.decodeFailed) {
    status = 400;
    return "";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (request.path == "/agent/ra") {
    return registrationReply_.SerializeAsString();
  }
  if (request.path == "/agent/poll") {
    if (!queuedPollReplies_.empty()) {
      Service::PAgentPollResponse reply = std::move(queuedPollReplies_.front());
      queuedPollReplies_.pop_front();
      return reply.SerializeAsString();
    }
    return pollReply_.SerializeAsString();
  }
  if (request.path == "/agent/ldaa") {
    LiveDebugging::PBreakpointAppliedAckResponse reply;
    LiveDebugging::PBreakpointAppliedAck ack = request.bodyAs<LiveDebugging::PBreakpointAppliedAck>();
    *reply.mutable_breakpointids() = ack.breakpointids();
    return reply.SerializeAsString();
  }
  if (!Catalog::isProtocolPath(request.path)) {
    status = 404;
  }
  return "";
}

int Collector::scriptedStatus(const std::string& path, int status) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = statuses_.find(path);
  return it == statuses_.end() ? status : it->second;
}

void Collector::dump(const RecordedRequest& request) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%06d", request.sequence);
  std::string tail = request.path;
  for (char& c : tail) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  std::string file = options_.dumpFolder + "/" + prefix + tail + ".json";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    reportDumpFailure(file, "create", errno);
    return;
  }
  const std::string json = request.toJson() + "\n";
  size_t done = 0;
  while (done < json.size()) {
    ssize_t written = ::write(fd, json.data() + done, json.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      reportDumpFailure(file, "write", written < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(written);
  }
  // Some file systems (NFS, full disks with delayed allocation) report only here.
  if (::close(fd) != 0 && done == json.size()) reportDumpFailure(file, "write", errno);
}

void Collector::reportDumpFailure(const std::string& file, const char* operation, int error) {
  const std::string cause = std::string("cannot ") + operation + " " + file + ": " + errnoText(error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once per cause: a folder that went away must not flood the output with
    // one line per request, nor hide a second, different fault.
    if (!reportedDumpFailures_.insert(std::string(operation) + ":" + std::to_string(error)).second) return;
  }
  std::fprintf(stderr, "collector: request not dumped, %s (later requests failing alike are not reported)\n",
               cause.c_str());
  std::fflush(stderr);
}

}  // namespace TestCollector
