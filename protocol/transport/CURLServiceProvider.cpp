#include "protocol/transport/CURLServiceProvider.h"

#include <strings.h>

#include <cstdio>
#include <limits>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/transport/CollectorTrouble.h"
#include "protocol/transport/CurlLibrary.h"

static_assert(MessageTransport::REPLY_OVER_BOUND == CURLE_FILESIZE_EXCEEDED,
              "a reply over the bound carries libcurl's own code for it");
static_assert(MessageTransport::CANCELLED == CURLE_ABORTED_BY_CALLBACK,
              "a transfer the cancel cut carries libcurl's own code for it");

const std::string CURLServiceProvider::CONTENT_TYPE_HEADER_KEY = "Content-Type";
const std::string CURLServiceProvider::CONTENT_TYPE_HEADER_PROTOBUF_VALUE =
    "application/x-protobuf;charset=UTF-8";
const std::string CURLServiceProvider::AGENT_PID_HEADER_KEY = "agent-pid";
const std::string CURLServiceProvider::AGENT_TOKEN_HEADER_KEY = "agent-token";
const std::string CURLServiceProvider::AGENT_UUID_HEADER_KEY = "agent-uuid";
const std::string CURLServiceProvider::SERVICE_TOKEN_HEADER_KEY = "service-token";

const std::string& CURLServiceProvider::CONTENT_TYPE_HEADER_PROTOBUF() {
  static const std::string line = CONTENT_TYPE_HEADER_KEY + ": " + CONTENT_TYPE_HEADER_PROTOBUF_VALUE;
  return line;
}

const char* CURLServiceProvider::kDefaultLibraryName() {
  return CurlLibrary::kDefaultName;
}

CURLServiceProvider::~CURLServiceProvider() {
  release();
}

void CURLServiceProvider::release() {
  for (HandleBlock& block : blocks_) {
    if (curl_ != nullptr) {
      if (block.handle != nullptr) curl_->easyCleanup(block.handle);
      curl_->slistFreeAll(block.headers);
    }
    block.handle = nullptr;
    block.headers = nullptr;
  }
  if (globalInitialized_) curl_->globalCleanup();
  globalInitialized_ = false;
}

bool CURLServiceProvider::init(const std::string& pid, const std::string& baseUrl, bool verifyTls) {
  release();
  if (loadState_ == LoadState::Loaded) loadState_ = LoadState::NotLoaded;
  verifyTls_ = verifyTls;
  for (HandleBlock& block : blocks_) block.table.clear();
  blocks_[Proto].table[CONTENT_TYPE_HEADER_KEY] = CONTENT_TYPE_HEADER_PROTOBUF_VALUE;
  blocks_[Proto].table[AGENT_PID_HEADER_KEY] = pid;
  blocks_[File].table[AGENT_PID_HEADER_KEY] = pid;
  baseUrl_ = baseUrl;
  return true;
}

void CURLServiceProvider::load() {
  if (loadState_ == LoadState::NotLoaded && curl_ == nullptr) openLibrary();
}

bool CURLServiceProvider::openLibrary() {
  std::string error;
  curl_ = CurlLibrary::open(libraryName_, error);
  if (curl_ != nullptr) return true;
  loadState_ = LoadState::Failed;
  ApplicationServices::logger().error("CURLServiceProvider: cannot load " + libraryName_ +
                                      ", nothing is sent to the collector: " + error);
  return false;
}

bool CURLServiceProvider::ready() {
  if (loadState_ == LoadState::Loaded) return true;
  if (loadState_ == LoadState::Failed) return false;
  if (curl_ == nullptr && !openLibrary()) return false;
  if (curl_->globalInit(CURL_GLOBAL_ALL) == CURLE_OK) {
    globalInitialized_ = true;
    if (initCURL(Proto) && initCURL(File) && updateHeaders(Proto) && updateHeaders(File)) {
      loadState_ = LoadState::Loaded;
      return true;
    }
  } else {
    ApplicationServices::logger().error("CURLServiceProvider: libcurl's global initialisation failed");
  }
  release();
  loadState_ = LoadState::Failed;
  return false;
}

bool CURLServiceProvider::initCURL(CurlMessageType type) {
  CURL* handle = curl_->easyInit();
  if (handle == nullptr) {
    ApplicationServices::logger().error("CURLServiceProvider: failed to initialize curl");
    return false;
  }
  blocks_[type].handle = handle;
  curl_->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, verifyTls_ ? 1L : 0L);
  if (!caFile_.empty()) curl_->easySetopt(handle, CURLOPT_CAINFO, caFile_.c_str());
  curl_->easySetopt(handle, CURLOPT_ERRORBUFFER, blocks_[type].error);
  // 2, not 1: 1 checks nothing in current libcurl.
  curl_->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, verifyTls_ ? 2L : 0L);
  curl_->easySetopt(handle, CURLOPT_WRITEFUNCTION, &CURLServiceProvider::writeFunction);
  curl_->easySetopt(handle, CURLOPT_HEADERFUNCTION, &CURLServiceProvider::headerFunction);
  // libcurl refuses a reply whose Content-Length is over this before its
  // body is read; writeFunction counts the body of one that does not say.
  curl_->easySetopt(handle, CURLOPT_MAXFILESIZE_LARGE, limits_.maxReplyBytes);
  // Signals would reach the JVM's own handlers.
  curl_->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_->easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectTimeoutMs);
  curl_->easySetopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSec);
  curl_->easySetopt(handle, CURLOPT_LOW_SPEED_TIME, limits_.lowSpeedTimeSec);
  curl_->easySetopt(handle, CURLOPT_TIMEOUT_MS, limits_.transferTimeoutMs);
  // The progress callback is where a cancel takes effect: libcurl calls it
  // several times a second while a transfer waits, connecting or reading.
  curl_->easySetopt(handle, CURLOPT_XFERINFOFUNCTION, &CURLServiceProvider::progressFunction);
  curl_->easySetopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  curl_->easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
  return true;
}

bool CURLServiceProvider::updateHeaders(CurlMessageType type) {
  HandleBlock& block = blocks_[type];
  curl_slist* list = nullptr;
  for (const auto& [name, value] : block.table) {
    const std::string line = name + ": " + value;
    curl_slist* longer = curl_->slistAppend(list, line.c_str());
    if (longer == nullptr) {
      ApplicationServices::logger().error("CURLServiceProvider: failed to update http header: " + line);
      curl_->slistFreeAll(list);
      return false;
    }
    list = longer;
  }
  if (block.handle != nullptr) curl_->easySetopt(block.handle, CURLOPT_HTTPHEADER, list);
  curl_->slistFreeAll(block.headers);
  block.headers = list;
  return true;
}

bool CURLServiceProvider::setHeader(const std::string& name, const std::string& value) {
  blocks_[Proto].table[name] = value;
  blocks_[File].table[name] = value;
  if (loadState_ != LoadState::Loaded) return true;
  updateHeaders(Proto);
  return updateHeaders(File);
}

bool CURLServiceProvider::setToken(const std::string& token) {
  return setHeader(AGENT_TOKEN_HEADER_KEY, token);
}

bool CURLServiceProvider::setUniqueId(const std::string& uniqueId) {
  return setHeader(AGENT_UUID_HEADER_KEY, uniqueId);
}

bool CURLServiceProvider::setServiceToken(const std::string& serviceToken) {
  return setHeader(SERVICE_TOKEN_HEADER_KEY, serviceToken);
}

std::string CURLServiceProvider::headerLines(CurlMessageType type) const {
  std::string lines;
  for (const auto& [name, value] : blocks_[type].table) lines += name + ": " + value + "\n";
  return lines;
}

ComMessage CURLServiceProvider::send(const ComMessage& message) {
  const std::string url = (message.endpoint().empty() ? baseUrl_ : message.endpoint()) + message.api();
  ComMessage reply = message.filePath().empty() ? sendProto(message, url) : sendFile(message, url);
  // An error on the collector's side, whatever the request: it takes
  // nothing for now.
  if (reply.httpStatus() >= 500 && reply.httpStatus() <= 599) {
    CollectorTrouble::tell(CollectorTrouble::ofStatus(url, reply.httpStatus()));
  }
  return reply;
}

ComMessage CURLServiceProvider::sendProto(const ComMessage& message, const std::string& url) {
  if (!ready()) {
    ComMessage reply;
    reply.setError(CURLE_FAILED_INIT);
    return reply;
  }
  CURL* handle = blocks_[Proto].handle;
  curl_->easySetopt(handle, CURLOPT_URL, url.c_str());
  curl_->easySetopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(message.size()));
  FILE* body = nullptr;
  if (message.size() != 0) {
    // The POST flag stays on the handle: an empty-body request is a GET only
    // until the first body went out, a zero-length POST afterwards.
    curl_->easySetopt(handle, CURLOPT_POST, 1L);
    // A body the temporary folder did not take is read from memory the
    // same way.
    const std::string& held = message.memoryBody();
    body = message.inMemory()
               ? (held.empty() ? nullptr : ::fmemopen(const_cast<char*>(held.data()), held.size(), "rb"))
               : std::fopen(message.dataPath().c_str(), "rb");
    curl_->easySetopt(handle, CURLOPT_READDATA, body);
    curl_->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_->easySetopt(handle, CURLOPT_READFUNCTION, &CURLServiceProvider::readFunction);
  }
  ComMessage reply = perform(blocks_[Proto], message, url);
  // The closed file may not stay reachable from the handle.
  curl_->easySetopt(handle, CURLOPT_READDATA, static_cast<void*>(nullptr));
  if (body != nullptr) std::fclose(body);
  return reply;
}

ComMessage CURLServiceProvider::sendFile(const ComMessage& message, const std::string& url) {
  if (!ready()) {
    ComMessage reply;
    reply.setError(CURLE_FAILED_INIT);
    return reply;
  }
  CURL* handle = blocks_[File].handle;
  curl_->easySetopt(handle, CURLOPT_URL, url.c_str());
  curl_mime* form = curl_->mimeInit(handle);
  curl_mimepart* file = curl_->mimeAddpart(form);
  curl_->mimeName(file, "file");
  curl_->mimeFiledata(file, message.filePath().c_str());
  if (message.size() != 0) {
    curl_mimepart* proto = curl_->mimeAddpart(form);
    curl_->mimeName(proto, "proto");
    if (message.inMemory()) {
      curl_->mimeData(proto, message.memoryBody().data(), message.memoryBody().size());
    } else {
      curl_->mimeFiledata(proto, message.dataPath().c_str());
    }
    curl_slist* headers = curl_->slistAppend(nullptr, CONTENT_TYPE_HEADER_PROTOBUF().c_str());
    curl_->mimeHeaders(proto, headers, 1);
  }
  curl_->easySetopt(handle, CURLOPT_MIMEPOST, form);
  ComMessage reply = perform(blocks_[File], message, url);
  curl_->easySetopt(handle, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
  curl_->mimeFree(form);
  return reply;
}

ComMessage CURLServiceProvider::perform(HandleBlock& block, const ComMessage& message,
                                        const std::string& url) {
  ComMessage reply;
  ReplySink sink;
  sink.reply = &reply;
  sink.bound = limits_.maxReplyBytes;
  curl_->easySetopt(block.handle, CURLOPT_WRITEDATA, &sink);
  curl_->easySetopt(block.handle, CURLOPT_HEADERDATA, &sink);
  block.error[0] = '\0';
  pace_ = Pace();
  pace_.afterCancel = cancelled_.load();
  performing_.store(true);
  const CURLcode result = curl_->easyPerform(block.handle);
  performing_.store(false);
  // The sink lives on this stack: it may not stay reachable from the handle.
  curl_->easySetopt(block.handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_->easySetopt(block.handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  if (sink.overBound || result == CURLE_FILESIZE_EXCEEDED) {
    // Nothing of it is kept: a reply cut short would parse as another
    // message, or as none.
    reply.cleanup();
    ComMessage cut;
    cut.setError(MessageTransport::REPLY_OVER_BOUND);
    const bool announced = sink.announced > sink.bound;
    const CollectorTrouble::Cause cause = CollectorTrouble::replyOverBound(
        url, announced ? sink.announced : sink.received, announced, sink.bound);
    cut.setErrorText(cause.summary);
    CollectorTrouble::tellEachTime(cause, "CURLServiceProvider: ");
    return cut;
  }
  recordFailure(block, result, url, reply);
  recordStatus(block.handle, reply);
  return reply;
}

void CURLServiceProvider::recordFailure(HandleBlock& block, CURLcode result, const std::string& url,
                                        ComMessage& reply) {
  if (result == CURLE_OK) return;
  reply.setError(static_cast<int>(result));
  block.error[CURL_ERROR_SIZE - 1] = '\0';
  std::string text = block.error;
  if (text.empty()) text = curl_->easyStrerror(result);
  if (result == CURLE_ABORTED_BY_CALLBACK && cancelled_.load()) {
    // The close of the communication, not the collector: nothing to tell.
    reply.setErrorText("cancelled: the agent's communication closes");
    return;
  }
  reply.setErrorText(text);
  if (result != CURLE_OPERATION_TIMEDOUT) {
    CollectorTrouble::tell(CollectorTrouble::ofTransfer(url, static_cast<int>(result), text));
    return;
  }
  // One code for three bounds: the request had not gone out yet (the
  // connection, TLS included, was not made in time), or it had and the
  // transfer then crawled or ran past its whole bound.
  curl_off_t pretransfer = 0;
  curl_off_t total = 0;
  curl_->easyGetinfo(block.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_->easyGetinfo(block.handle, CURLINFO_TOTAL_TIME_T, &total);
  if (pretransfer == 0) {
    CollectorTrouble::tell(CollectorTrouble::ofTransfer(url, static_cast<int>(result), text));
    return;
  }
  // libcurl's speed check has words of its own; its clock for the whole
  // bound runs a hair apart from the total it reports.
  const bool stalled = text.rfind("Operation too slow", 0) == 0 ||
                       total < (static_cast<curl_off_t>(limits_.transferTimeoutMs) - 1000) * 1000;
  CollectorTrouble::tellEachTime(
      stalled ? CollectorTrouble::transferStalled(url, limits_.lowSpeedBytesPerSec, limits_.lowSpeedTimeSec)
              : CollectorTrouble::transferTooLong(url, limits_.transferTimeoutMs / 1000),
      "CURLServiceProvider: ");
}

void CURLServiceProvider::recordStatus(CURL* handle, ComMessage& reply) {
  long status = 0;
  // Read only when the transfer completed: the handle keeps the status of the
  // last answer it got, which a failed transfer must not inherit.
  if (reply.error() == 0 && curl_->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    reply.setHttpStatus(static_cast<int>(status));
  }
}

size_t CURLServiceProvider::writeFunction(char* data, size_t size, size_t count, void* userData) {
  const size_t length = size * count;
  if (userData == nullptr) return length;
  ReplySink& sink = *static_cast<ReplySink*>(userData);
  sink.received += static_cast<curl_off_t>(length);
  if (sink.overBound || sink.received > sink.bound) {
    // The chunk that crosses the bound is not written; the short count
    // ends the transfer (CURLE_WRITE_ERROR) before anything more is read.
    sink.overBound = true;
    return 0;
  }
  sink.reply->write(data, length);
  return length;
}

namespace {

constexpr curl_off_t kLargestLength = std::numeric_limits<curl_off_t>::max();

// The value of a "Content-Length:" header line; -1 for another line.
curl_off_t contentLengthOf(const char* line, size_t length) {
  static const char name[] = "content-length:";
  constexpr size_t nameLength = sizeof name - 1;
  if (length <= nameLength || ::strncasecmp(line, name, nameLength) != 0) return -1;
  curl_off_t value = -1;
  for (size_t i = nameLength; i < length; ++i) {
    const char c = line[i];
    if ((c == ' ' || c == '\t') && value < 0) continue;
    if (c < '0' || c > '9') break;
    // A length past what the type holds is over every bound all the same.
    if (value > (kLargestLength - 9) / 10) return kLargestLength;
    value = (value < 0 ? 0 : value * 10) + (c - '0');
  }
  return value;
}

}  // namespace

size_t CURLServiceProvider::headerFunction(char* data, size_t size, size_t count, void* userData) {
  const size_t length = size * count;
  if (userData == nullptr) return length;
  ReplySink& sink = *static_cast<ReplySink*>(userData);
  // Each answer starts with its status line; an interim "100 Continue"
  // comes before the real one.
  if (length >= 5 && ::strncasecmp(data, "HTTP/", 5) == 0) {
    sink.announced = -1;
  } else {
    const curl_off_t announced = contentLengthOf(data, length);
    if (announced >= 0) sink.announced = announced;
  }
  return length;
}

int CURLServiceProvider::progressFunction(void* userData, curl_off_t, curl_off_t downloaded, curl_off_t,
                                          curl_off_t uploaded) {
  if (userData == nullptr) return 0;
  return static_cast<CURLServiceProvider*>(userData)->endsOnCancel(downloaded + uploaded) ? 1 : 0;
}

namespace {

// The window a transfer's pace is judged over: long enough that a moment's
// stall of a busy collector or machine does not count as standing still.
constexpr std::chrono::seconds kPaceWindow{2};

}  // namespace

bool CURLServiceProvider::endsOnCancel(curl_off_t moved) {
  const auto now = std::chrono::steady_clock::now();
  if (!pace_.started) {
    pace_.started = true;
    pace_.since = now;
    pace_.moved = moved;
  } else if (now - pace_.since >= kPaceWindow) {
    const double seconds = std::chrono::duration<double>(now - pace_.since).count();
    pace_.slow =
        static_cast<double>(moved - pace_.moved) < static_cast<double>(limits_.lowSpeedBytesPerSec) * seconds;
    pace_.measured = true;
    pace_.since = now;
    pace_.moved = moved;
  }
  if (!cancelled_.load()) return false;
  // A collector that does not answer, or trickles, is let go of; a
  // transfer that still moves at the floor's pace, a hit perhaps, ends on
  // its own (a young one is judged after its first window).
  return pace_.afterCancel || (pace_.measured && pace_.slow);
}

size_t CURLServiceProvider::readFunction(char* buffer, size_t size, size_t count, void* userData) {
  if (userData == nullptr) return 0;
  return std::fread(buffer, size, count, static_cast<FILE*>(userData));
}
