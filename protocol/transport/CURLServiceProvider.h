#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "protocol/ComMessage.h"
#include "protocol/transport/MessageTransport.h"

struct CurlLibrary;

// The HTTP(S) requests to the collector, over libcurl's easy interface. Two
// handles: `Proto` posts serialised protobuf messages, `File` uploads a file
// as a multipart form. Both carry the agent's identity headers. Initialised
// once at start-up; afterwards used only on the sender thread, so nothing
// here locks.
//
// libcurl is opened (CurlLibrary) by `load`, on the thread that starts the
// agent, and the handles are made at the first transfer, on the sender
// thread (a transfer without `load` opens the library itself). When either
// fails (libcurl missing, no memory for a handle) the reason is logged once
// and every transfer of this transport ends with CURLE_FAILED_INIT, which
// the sender treats as any failed transfer.
//
// A reply with any HTTP status whose transfer completed reaches its handler
// with `error` 0; the status goes with it (`httpStatus`), for the sender to
// tell an answer the collector could not give (5xx) from one it gave.
//
// A reply over `TransferLimits::maxReplyBytes` is cut off while it is read:
// one announced that large is refused at its headers, one that does not say
// its size ends the transfer at the chunk that crosses the bound, which is
// not written. What was stored of it is removed, and it reaches its handler
// as a failed transfer (`MessageTransport::REPLY_OVER_BOUND`): the request
// was not delivered, as after a 5xx, and a retained one is sent again.
class CURLServiceProvider : public MessageTransport {
 public:
  enum CurlMessageType { Proto = 0, File = 1 };

  // The sender is one thread: a transfer that does not end holds every
  // message behind it. A collector that accepts a connection and never
  // answers, or answers one byte now and then (a reply that announces 1 MB
  // and sends a byte every 0.3 s held the sender for the JVM's whole life
  // under a floor of one byte a second), must end as a failed transfer, at
  // bounds no real exchange reaches:
  // - a connection attempt ends after `connectTimeoutMs`;
  // - a transfer that moves less than `lowSpeedBytesPerSec` for
  //   `lowSpeedTimeSec` ends: 1 KiB a second is far below any real link,
  //   and no real exchange stands still for 30 s (the collector answers in
  //   milliseconds; a hit of several MB goes out at the link's speed);
  // - a whole transfer ends after `transferTimeoutMs`: 10 minutes hold the
  //   largest reply (32 MiB, below) or a hit of several MB over a link of
  //   about 1 Mbit/s.
  // Each is a failed transfer, as after a 5xx answer: a hit is kept and sent
  // again, a registration is tried again. One agent log line each time names
  // the path and the bound, and the first is told on the console.
  //
  // A reply is stored in a file and then parsed whole in memory, which
  // costs about its size again (measured: 31 MB at the peak for a reply of
  // 32 MiB, 380 MB for one of 300 MB), so its size is bounded too. The
  // largest a collector sends are the registration and poll replies with
  // settings, filters and data redaction: 492 bytes with the shipped
  // defaults, about 4 MB for a setup far beyond any seen (ten thousand
  // breakpoints, redaction entries and filter packages, sent twice in a
  // registration reply). 32 MiB leaves a wide margin over that.
  struct TransferLimits {
    long connectTimeoutMs = 10000;
    long lowSpeedBytesPerSec = 1024;
    long lowSpeedTimeSec = 30;
    long transferTimeoutMs = 600000;
    curl_off_t maxReplyBytes = 32 * 1024 * 1024;
  };

  // What one transfer's callbacks share: the reply that takes the body, the
  // bound on it, and what came of it.
  struct ReplySink {
    ComMessage* reply = nullptr;
    curl_off_t bound = 0;
    // Body bytes that came, stored or not.
    curl_off_t received = 0;
    // The last Content-Length of the answer's headers; -1 for none.
    curl_off_t announced = -1;
    // The body crossed the bound; nothing more is stored.
    bool overBound = false;
  };

  static const std::string CONTENT_TYPE_HEADER_KEY;
  static const std::string CONTENT_TYPE_HEADER_PROTOBUF_VALUE;
  static const std::string AGENT_PID_HEADER_KEY;
  static const std::string AGENT_TOKEN_HEADER_KEY;
  static const std::string AGENT_UUID_HEADER_KEY;
  static const std::string SERVICE_TOKEN_HEADER_KEY;
  // "Content-Type: application/x-protobuf;charset=UTF-8", the header of the
  // protobuf part of a multipart upload.
  static const std::string& CONTENT_TYPE_HEADER_PROTOBUF();

  CURLServiceProvider() = default;
  explicit CURLServiceProvider(const TransferLimits& limits) : limits_(limits) {}
  // `libraryName`: the libcurl to open at the first transfer.
  CURLServiceProvider(const TransferLimits& limits, std::string libraryName)
      : limits_(limits), libraryName_(std::move(libraryName)) {}
  ~CURLServiceProvider() override;
  CURLServiceProvider(const CURLServiceProvider&) = delete;
  CURLServiceProvider& operator=(const CURLServiceProvider&) = delete;

  // The first headers, the TLS check and the base URL (the first collector
  // endpoint). libcurl is not touched here, so this cannot fail; it answers
  // true. Called again, it drops the handles, which
  // the next transfer makes anew.
  bool init(const std::string& pid, const std::string& baseUrl, bool verifyTls);

  // Set the header in both handles' tables; once the handles exist, rebuild
  // both header lists, the result being that of the second rebuild.
  bool setToken(const std::string& token);
  bool setUniqueId(const std::string& uniqueId);
  bool setServiceToken(const std::string& serviceToken);

  // A PEM file of the certificate authorities to trust instead of the
  // system's (libcurl's CAINFO), for a collector whose certificate a
  // company's own authority signed; "" for the system's. Takes effect when
  // the handles are made, so set it before the first transfer.
  void setCertificateAuthorities(const std::string& file) { caFile_ = file; }
  const std::string& certificateAuthorities() const { return caFile_; }

  // The endpoint requests go to; it follows the endpoint chooser when a
  // failed ping moves it on.
  void setBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }
  const std::string& baseUrl() const { return baseUrl_; }

  // The message's own endpoint, else the base URL, followed directly by the
  // message's path; a message with an extra file goes as a multipart upload.
  ComMessage send(const ComMessage& message) override;
  // Opens libcurl and makes the handles (what the first transfer would do).
  void prepare() override { ready(); }
  // Any thread: the transfer under way ends at libcurl's next progress
  // call (measured: within half a second, a second at most) once it moved
  // less than the speed floor over its last two seconds, and every later one
  // at once; each reaches its handler as a failed transfer
  // (CURLE_ABORTED_BY_CALLBACK). For the close of the communication, whose
  // wait must not depend on the collector: a transfer that still moves, a
  // hit on its way perhaps, goes on, and the close waits for it a bounded
  // time.
  bool cancel() override {
    cancelled_.store(true);
    return performing_.load();
  }
  bool cancelled() const { return cancelled_.load(); }
  // Opens libcurl without initialising it (its global initialisation and
  // the handles wait for the sender thread): mapping it and the thirty
  // libraries it needs holds the dynamic loader's locks for some 18 million
  // instructions, which the JVM's main thread must not wait behind while
  // it creates threads and loads its own libraries. A failure is logged
  // here, once.
  void load() override;
  ComMessage sendProto(const ComMessage& message, const std::string& url);
  ComMessage sendFile(const ComMessage& message, const std::string& url);

  // The header lines of a handle's table, in name order: what is installed
  // on the handle (at the first transfer, and on each change after it).
  std::string headerLines(CurlMessageType type) const;

  // libcurl's callbacks; `userData` is the transfer's ReplySink.
  static size_t writeFunction(char* data, size_t size, size_t count, void* userData);
  static size_t headerFunction(char* data, size_t size, size_t count, void* userData);
  static size_t readFunction(char* buffer, size_t size, size_t count, void* userData);
  // libcurl's progress callback; `userData` is the transport. Non-zero
  // (cancelled) ends the transfer.
  static int progressFunction(void* userData, curl_off_t, curl_off_t downloaded, curl_off_t,
                              curl_off_t uploaded);

 private:
  struct HandleBlock {
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    std::map<std::string, std::string> table;
    // libcurl's own words for the last failed transfer (CURLOPT_ERRORBUFFER),
    // which say more than its code: which certificate check failed, and why.
    char error[CURL_ERROR_SIZE] = {};
  };

  // Opens libcurl and makes both handles on the first call; false, logged
  // once, when that failed now or before.
  bool ready();
  // The library's table; false, logged, with the state Failed, when it
  // cannot be opened.
  bool openLibrary();
  bool initCURL(CurlMessageType type);
  bool updateHeaders(CurlMessageType type);
  bool setHeader(const std::string& name, const std::string& value);
  // Runs the transfer set up on the block's handle for `message` and
  // returns its reply: the result and status recorded, or a reply over the
  // bound dropped and told.
  ComMessage perform(HandleBlock& block, const ComMessage& message, const std::string& url);
  void recordStatus(CURL* handle, ComMessage& reply);
  // A failed transfer's result and libcurl's words on the reply; its cause
  // told (CollectorTrouble), unless the transfer was cancelled.
  void recordFailure(HandleBlock& block, CURLcode result, const std::string& url, ComMessage& reply);
  void release();

  enum class LoadState { NotLoaded, Loaded, Failed };

  HandleBlock blocks_[2];
  std::string baseUrl_;
  std::string caFile_;
  bool verifyTls_ = true;
  bool globalInitialized_ = false;
  TransferLimits limits_;
  std::string libraryName_ = kDefaultLibraryName();
  const CurlLibrary* curl_ = nullptr;
  LoadState loadState_ = LoadState::NotLoaded;
  std::atomic<bool> cancelled_{false};
  // A transfer is under way (set on the sender thread around libcurl's
  // perform).
  std::atomic<bool> performing_{false};
  // The pace of the transfer under way, measured over windows of two
  // seconds at least by the progress callback (sender thread only): whether a
  // cancel ends it.
  struct Pace {
    std::chrono::steady_clock::time_point since;
    curl_off_t moved = 0;
    bool started = false;
    // A window was measured, and the last one moved less than the floor.
    bool measured = false;
    bool slow = false;
    // Begun after the cancel: ended at once.
    bool afterCancel = false;
  };
  Pace pace_;
  // Whether a cancel ends the transfer under way, which has moved `moved`
  // bytes in both directions so far.
  bool endsOnCancel(curl_off_t moved);

  static const char* kDefaultLibraryName();
};
