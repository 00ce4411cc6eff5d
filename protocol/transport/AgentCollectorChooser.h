#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Which collector endpoints the agent may talk to, and which one it uses now.
// Read once, when the connection object is built (before any agent thread
// exists): the one collector URL, else a shuffled ","-separated endpoint
// list, else "localhost:6070". Each failed ping moves to the next endpoint,
// wrapping after the last.
class AgentCollectorChooser {
 public:
  static const std::string& DEFAULT_COLLECTOR_URL();

  AgentCollectorChooser() = default;

  // Reads the configuration and passes the shutdown grace time on.
  void initialize(int64_t& shutdownSleep);
  void readConfiguration(int64_t& shutdownSleep);

  // Appends a non-empty `url`; true when the list is not empty.
  bool initEndpoints(const std::string& url);
  // The same, then the list from `multiEndpoints` when it is still empty.
  bool initEndpoints(const std::string& url, const std::string& multiEndpoints);
  // Appends the entries of `text` split at "," (empty and untrimmed entries
  // kept, since the user wrote them) and shuffles the whole list.
  bool initMultiEndpoints(const std::string& text);

  // The current endpoint; false (and `out` unchanged) when there is none.
  bool getEndpoint(std::string& out) const;
  // Called on the sender thread after a failed ping.
  void connectionFailedWithCurrentEndpoint();
  // Every endpoint followed by one space, in the order they are tried.
  std::string toString() const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  // Written by the sender thread, read by the watchdog; a reader sees the
  // old or the new index, both valid, so relaxed order is enough.
  std::atomic<int16_t> current_{0};
  std::vector<std::string> endpoints_;
};
