#pragma once

#include <string>

// What keeps the agent from the collector, in words a person can act on. A
// collector that refuses the agent or cannot be reached used to leave the
// console silent while the JVM ran, and the agent log with a bare libcurl
// number; a refused token was tried again every second for the JVM's whole
// life with nothing said.
//
// A cause names the collector by its scheme, host and port only (never a
// user, a password or a path, and printable), says what went wrong and what
// to check. The first of each kind in the process is told once: on the
// console as a warning (which a silent agent shows too) and in the agent
// log. The last cause, told or not, is kept for the line the JVM's exit
// writes about hits it could not deliver. Thread-safe.
class CollectorTrouble {
 public:
  enum class Kind {
    // HTTP 401 or 403 to the registration: the token or the account.
    TokenRefused,
    // HTTP 404 to the registration: the collector URL's path.
    PathNotFound,
    // Another 4xx to the registration.
    Refused,
    // HTTP 5xx to any request: an error on the collector's side.
    ServerError,
    // The connection was refused.
    NothingListening,
    NoSuchHost,
    NoSuchProxy,
    // https:// to a port that speaks plain HTTP.
    TlsToPlainPort,
    // http:// to a port that speaks TLS: closed without an answer.
    PlainToTlsPort,
    CertificateRefused,
    // No connection within the connect time-out.
    NoConnectionInTime,
    // Connected, then slower than the transfer's speed floor.
    TransferStalled,
    // Connected, then longer than the bound on a whole transfer.
    TransferTooLong,
    ReplyOverBound,
    // Anything else, in libcurl's own words (told once per libcurl code).
    OtherFailure,
  };

  struct Cause {
    Kind kind = Kind::OtherFailure;
    // libcurl's code, or the HTTP status; 0 when neither applies.
    int code = 0;
    // A few words for the exit line: "nothing listens at http://host:1".
    std::string summary;
    // The console line.
    std::string line;
  };

  // A failed transfer to `url` (the request's whole URL): libcurl's result
  // code and its words for it (the error buffer, else its code's text). A
  // time-out here is one of the connection (the transport tells the
  // transfer's own bounds with transferStalled and transferTooLong).
  static Cause ofTransfer(const std::string& url, int curlCode, const std::string& curlText);
  // An answer with an HTTP status of 400 and above to `url`; a 4xx is what
  // the registration meets, a 5xx any request.
  static Cause ofStatus(const std::string& url, int httpStatus);
  // A transfer to `url` ended under the speed floor: less than
  // `bytesPerSecond` for `seconds`.
  static Cause transferStalled(const std::string& url, long bytesPerSecond, long seconds);
  // A transfer to `url` ended at the bound on a whole transfer.
  static Cause transferTooLong(const std::string& url, long seconds);
  // A reply to `url` cut off at `bound` bytes: the size it announced
  // (`announced`) or the bytes that had come when it was cut.
  static Cause replyOverBound(const std::string& url, long long size, bool announced, long long bound);
  // Whether libcurl's result is a refused certificate (its chain, its name,
  // its pinned key or status, or the file of trusted authorities).
  static bool isCertificateFailure(int curlCode);
  // "scheme://host:port" of a URL (as written: no port when it has none),
  // without its user part and path, printable.
  static std::string address(const std::string& url);

  // Keeps `cause` as the last; the first of its kind (OtherFailure: of its
  // code) is told on the console and in the agent log.
  static void tell(const Cause& cause);
  // The same, with the agent log line (`tag` and the cause's line) written
  // every time: for causes that say more than the reply handler's own line.
  static void tellEachTime(const Cause& cause, const std::string& tag);
  // The summary of the last cause; "" when none since the start or since
  // the last accepted registration.
  static std::string lastCause();
  // An accepted registration: what went wrong before is over.
  static void registrationAccepted();
  // Tests: forgets what was told and the last cause.
  static void forgetForTests();

 private:
  // Keeps the cause; whether it is the first of its kind.
  static bool remember(const Cause& cause);
};
