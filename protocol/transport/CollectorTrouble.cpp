/*
 * Turns a failed libcurl transfer or an HTTP error status into a Cause: a kind, a code, a short
 * summary and a full sentence on what to check. The functions that build causes only compose text
 * and touch no shared state. tell and tellEachTime pass a cause through remember, which keeps its
 * summary as the last one and answers whether its kind is new. The kinds seen and that summary
 * live in one process-wide state behind a mutex, which is released before a line goes to the
 * console or the log.
 */
#include "protocol/transport/CollectorTrouble.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>
#include <set>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/StringUtil.h"
#include "platform/UserLogger.h"

namespace {

// What was told and the last cause. Never destroyed: the sender thread may
// still meet a failed transfer while the process exits and destroys its
// statics.
struct Told {
  // Guards both fields below; every access to them in this file takes it first.
  std::mutex lock;
  // Keys computed by remember, not bare Kind values.
  std::set<int> kinds;
  std::string last;
};

Told& told() {
  // A local static is initialised once even when several threads arrive together, and since it is
  // only a pointer, no destructor runs on the state at exit.
  static Told* const state = new Told();
  return *state;
}

using Kind = CollectorTrouble::Kind;

// Both endings start with a space because they are appended straight after a full stop.
const char kKeepsTrying[] = " The agent keeps trying.";
const char kSlowerAttempts[] = " The agent tries again after longer and longer waits, up to 2 minutes.";

// The path of a URL (from its authority's end up to a query or fragment).
std::string pathOf(const std::string& url) {
  const StringUtil::UrlAuthority parts = StringUtil::urlAuthority(url);
  const std::string::size_type end = url.find_first_of("?#", parts.end);
  return StringUtil::printable(
      url.substr(parts.end, end == std::string::npos ? std::string::npos : end - parts.end));
}

// Whether the URL speaks TLS; libcurl takes a URL without a scheme for
// plain HTTP.
bool isHttps(const std::string& url) {
  return url.size() >= 8 && ::strncasecmp(url.c_str(), "https://", 8) == 0;
}

// OpenSSL's words when what came back is no TLS record: a plain-HTTP
// server's answer to the TLS greeting.
bool notTlsSpoken(const std::string& text) {
  // libcurl reports many handshake failures under one code, so only the text can tell this one
  // apart. A wording not listed here costs just the specific advice: ofTransfer then falls back to
  // OtherFailure, which quotes the text.
  for (const char* words : {"wrong version number", "packet length too long", "unknown protocol",
                            "record layer failure", "http request"}) {
    if (StringUtil::containsIgnoreCase(text, words)) return true;
  }
  return false;
}

CollectorTrouble::Cause cause(Kind kind, int code, std::string summary, std::string line) {
  CollectorTrouble::Cause made;
  made.kind = kind;
  made.code = code;
  made.summary = std::move(summary);
  made.line = std::move(line);
  return made;
}

}  // namespace

std::string CollectorTrouble::address(const std::string& url) {
  const StringUtil::UrlAuthority parts = StringUtil::urlAuthority(url);
  return StringUtil::printable(url.substr(0, parts.begin) + url.substr(parts.host, parts.end - parts.host));
}

bool CollectorTrouble::isCertificateFailure(int curlCode) {
  // CURLE_SSL_CONNECT_ERROR is left out on purpose of this list: a handshake can fail with no
  // certificate at fault, and ofTransfer sorts that code by its text.
  switch (curlCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

CollectorTrouble::Cause CollectorTrouble::ofTransfer(const std::string& url, int curlCode,
                                                     const std::string& curlText) {
  const std::string at = address(url);
  const std::string said = " (libcurl: " + StringUtil::printable(curlText) + ")";
  // Tested ahead of the switch, so all the certificate codes share one message; none of them has a
  // case below.
  if (isCertificateFailure(curlCode)) {
    return cause(
        Kind::CertificateRefused, curlCode, "the TLS certificate of " + at + " failed verification",
        "The collector at " + at + " is refused: its TLS certificate failed verification (" +
            StringUtil::printable(curlText) + ", libcurl error " + std::to_string(curlCode) +
            "). Nothing is sent to it; the agent keeps trying. To trust the authority that signed it, "
            "name its PEM file in the environment variable CURL_CA_BUNDLE or SSL_CERT_FILE.");
  }
  switch (curlCode) {
    case CURLE_COULDNT_CONNECT:
      return cause(Kind::NothingListening, curlCode, "nothing listens at " + at,
                   "Nothing listens at " + at + ": the connection was refused" + said +
                       ". Check that the collector runs and that collector.url names its host and port." +
                       kKeepsTrying);
    case CURLE_COULDNT_RESOLVE_HOST:
      return cause(Kind::NoSuchHost, curlCode, "the host of the collector at " + at + " does not resolve",
                   "The host of the collector at " + at + " does not resolve" + said +
                       ": check the host name in collector.url." + kKeepsTrying);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return cause(Kind::NoSuchProxy, curlCode, "the proxy for the collector at " + at + " does not resolve",
                   "The proxy for the collector at " + at + " does not resolve" + said +
                       ": check the proxy variables (https_proxy, http_proxy, all_proxy, no_proxy)." +
                       kKeepsTrying);
    // libcurl uses this one code for a connection time-out and for its limits on a running
    // transfer. The text fits only the first, so the caller must have ruled out the others.
    case CURLE_OPERATION_TIMEDOUT:
      return cause(Kind::NoConnectionInTime, curlCode, "no connection to the collector at " + at + " in time",
                   "The collector at " + at + " did not take the connection in time" + said +
                       ": its host may be down or overloaded, or a firewall drops the agent's packets." +
                       kKeepsTrying);
    case CURLE_SSL_CONNECT_ERROR:
      if (isHttps(url) && notTlsSpoken(curlText)) {
        return cause(Kind::TlsToPlainPort, curlCode, "the collector at " + at + " speaks plain HTTP, not TLS",
                     "The collector at " + at + " speaks plain HTTP, not TLS" + said +
                         ": use http:// in collector.url." + kKeepsTrying);
      }
      break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      // Measured against a TLS port: a plain-HTTP request is met with a
      // reset (or, on other servers, an empty reply).
      if (!isHttps(url)) {
        return cause(Kind::PlainToTlsPort, curlCode,
                     "the collector at " + at + " closed the connection without an answer",
                     "The collector at " + at + " closed the connection without an answer" + said +
                         ", as a port that speaks TLS does to plain HTTP: if the collector speaks HTTPS, use "
                         "https:// in collector.url." +
                         kKeepsTrying);
      }
      break;
    default:
      break;
  }
  // Reached by codes without a case and by the cases above whose extra condition did not hold;
  // libcurl's own text carries the detail.
  return cause(Kind::OtherFailure, curlCode,
               "the collector at " + at + ": " + StringUtil::printable(curlText) + ", libcurl error " +
                   std::to_string(curlCode),
               "The agent cannot reach the collector at " + at + ": " + StringUtil::printable(curlText) +
                   " (libcurl error " + std::to_string(curlCode) + ")." + kKeepsTrying);
}

CollectorTrouble::Cause CollectorTrouble::ofStatus(const std::string& url, int httpStatus) {
  const std::string at = address(url);
  const std::string status = "HTTP " + std::to_string(httpStatus);
  // The caller passes a status of 400 or above; nothing here checks it. 503 ends here, 403 and 404
  // in the branches below, and 400 or 429 in the last return.
  if (httpStatus >= 500) {
    return cause(Kind::ServerError, httpStatus, "the collector at " + at + " answered " + status,
                 "The collector answers with HTTP status " + std::to_string(httpStatus) +
                     ", an error on its side: it takes no message for now. The agent keeps trying.");
  }
  if (httpStatus == 401 || httpStatus == 403) {
    return cause(Kind::TokenRefused, httpStatus,
                 "the collector at " + at + " refused the agent's token or account with " + status,
                 "The collector at " + at + " refuses the agent's registration with " + status +
                     ": it does not take the agent's token or account. Check the token option (or org.id, "
                     "account.id and project.id)." +
                     kSlowerAttempts);
  }
  if (httpStatus == 404) {
    // Of the refusals only this one names the path, because a wrong path in collector.url is the
    // likely cause and shows up in front of the agent's own.
    const std::string path = pathOf(url);
    return cause(Kind::PathNotFound, httpStatus,
                 "the collector at " + at + " answered " + status + " to the path " + path,
                 "The collector at " + at + " answers " + status + " (not found) to the path " + path +
                     ": check the path in collector.url, which the agent's own paths (/agent/...) follow." +
                     kSlowerAttempts);
  }
  return cause(
      Kind::Refused, httpStatus, "the collector at " + at + " refused the registration with " + status,
      "The collector at " + at + " refuses the agent's registration with " + status + "." + kSlowerAttempts);
}

CollectorTrouble::Cause CollectorTrouble::transferStalled(const std::string& url, long bytesPerSecond,
                                                          long seconds) {
  const std::string at = address(url);
  // Shared by the summary and the line, so both state the same bound: 1024 and 30 give "less than
  // 1024 bytes a second for 30 s".
  const std::string floor = "less than " + std::to_string(bytesPerSecond) +
                            (bytesPerSecond == 1 ? " byte" : " bytes") + " a second for " +
                            std::to_string(seconds) + " s";
  // The code equals that of a connection time-out; the kind keeps the two apart, here and in
  // remember's key.
  return cause(Kind::TransferStalled, CURLE_OPERATION_TIMEDOUT,
               "a transfer to the collector at " + at + " moved " + floor,
               "The transfer of " + pathOf(url) + " to the collector at " + at + " moved " + floor +
                   " and was ended: it counts as a failed transfer." + kKeepsTrying);
}

CollectorTrouble::Cause CollectorTrouble::transferTooLong(const std::string& url, long seconds) {
  const std::string at = address(url);
  // The bound is given in seconds while TransferLimits holds milliseconds: the default of 600000
  // ms reads "longer than 600 s".
  const std::string bound = "longer than " + std::to_string(seconds) + " s";
  return cause(Kind::TransferTooLong, CURLE_OPERATION_TIMEDOUT,
               "a transfer to the collector at " + at + " took " + bound,
               "The transfer of " + pathOf(url) + " to the collector at " + at + " took " + bound +
                   ", the bound on one transfer, and was ended: it counts as a failed transfer." +
                   kKeepsTrying);
}

CollectorTrouble::Cause CollectorTrouble::replyOverBound(const std::string& url, long long size,
                                                         bool announced, long long bound) {
  const std::string path = pathOf(url);
  return cause(
      Kind::ReplyOverBound, CURLE_FILESIZE_EXCEEDED,
      "the collector's reply to " + path + " was over the bound of " + std::to_string(bound) + " bytes",
      "The collector's reply to " + path + " was cut off: " + std::to_string(size) + " bytes " +
          (announced ? "announced" : "had come") + ", over the bound of " + std::to_string(bound) +
          " bytes on a reply. It counts as a failed transfer; the agent keeps trying.");
}

bool CollectorTrouble::remember(const Cause& cause) {
  // OtherFailure is told once per libcurl code: each is a cause of its own.
  const int key = static_cast<int>(cause.kind) * 1000 + (cause.kind == Kind::OtherFailure ? cause.code : 0);
  // The factor 1000 keeps the kinds apart as long as libcurl's codes stay below it. ServerError,
  // at position 3, gives 3000 for both 500 and 503, so it is told once; OtherFailure, at 14, gives
  // 14035 for code 35 and 14055 for code 55, so each is told.
  Told& state = told();
  std::lock_guard<std::mutex> guard(state.lock);
  // Replaced even when the kind was told before, so the exit line names the newest cause and not
  // the first.
  state.last = cause.summary;
  // The insertion is also the test: of two threads bringing the same kind at once, exactly one
  // gets true.
  return state.kinds.insert(key).second;
}

void CollectorTrouble::tell(const Cause& cause) {
  // The kind is marked as told before anything is written, so a write that throws is not repeated
  // for the next cause of that kind.
  if (!remember(cause)) return;
  // A failure to write a message must not reach the code that reports a failed transfer. If the
  // console line throws, the log line is skipped with it.
  try {
    // A warning, not an error: the agent goes on, and a silent agent's
    // error line would say it failed to start.
    UserLogger::warn(cause.line);
    ApplicationServices::logger().warning(cause.line);
  } catch (...) {
  }
}

void CollectorTrouble::tellEachTime(const Cause& cause, const std::string& tag) {
  const bool first = remember(cause);
  try {
    // Written before the console line, the reverse of tell, so the log entry is there even if the
    // console fails. The tag goes to the log only.
    ApplicationServices::logger().warning(tag + cause.line);
    if (first) UserLogger::warn(cause.line);
  } catch (...) {
  }
}

std::string CollectorTrouble::lastCause() {
  Told& state = told();
  std::lock_guard<std::mutex> guard(state.lock);
  // The copy is made while the lock is still held, so the caller never reads a string another
  // thread is changing.
  return state.last;
}

void CollectorTrouble::registrationAccepted() {
  Told& state = told();
  std::lock_guard<std::mutex> guard(state.lock);
  // The kinds stay: a kind already told is not told on the console again after a recovery, but its
  // next occurrence sets the last cause anew.
  state.last.clear();
}

void CollectorTrouble::forgetForTests() {
  Told& state = told();
  std::lock_guard<std::mutex> guard(state.lock);
  state.kinds.clear();
  state.last.clear();
}
