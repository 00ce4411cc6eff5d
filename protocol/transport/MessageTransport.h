#pragma once

#include "protocol/ComMessage.h"

// What the sender thread needs of the HTTP transport: one blocking transfer
// of a message, returning the reply. Tests give the sender a fake.
class MessageTransport {
 public:
  // The `error` of a reply cut off for its size: libcurl's code for a
  // download over its maximum size (CURLE_FILESIZE_EXCEEDED), whether libcurl
  // or the transport's own count found it.
  static constexpr int REPLY_OVER_BOUND = 63;
  // The `error` of a transfer the cancel cut: libcurl's code for a transfer
  // its progress callback ended (CURLE_ABORTED_BY_CALLBACK).
  static constexpr int CANCELLED = 42;

  virtual ~MessageTransport() = default;
  // The reply carries the transfer result in `error` (0 when the transfer
  // completed, whatever the HTTP status) and the reply bytes in its file.
  virtual ComMessage send(const ComMessage& message) = 0;
  // Called once on the sender thread when it starts, before it waits for
  // its first message: what the first transfer would set up, set up ahead.
  virtual void prepare() {}
  // Called once on the thread that starts the agent, before the sender
  // thread exists: maps the libraries the transfers need, so that no other
  // thread holds the dynamic loader's locks while the JVM starts.
  virtual void load() {}
  // Any thread: ends the transfer under way once it stands still or crawls,
  // and every later one at once, as a failed transfer (CANCELLED), for a
  // close that must not wait on a collector that does not answer. Whether
  // a transfer was under way.
  virtual bool cancel() { return false; }
};
