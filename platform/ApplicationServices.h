#pragma once

#include <atomic>
#include <string>

#include <Poco/AutoPtr.h>

class MirvaneLogger;
class SimpleSplitterChannel;

namespace Poco {
class Logger;
class SimpleFileChannel;
}  // namespace Poco

// The application object's service interface. The application object sets
// `app` in its constructor; every part that writes to the agent log reaches
// the logger through it.
class ApplicationServices {
 public:
  static std::atomic<ApplicationServices*> app;

  virtual ~ApplicationServices() = default;
  virtual MirvaneLogger& getLogger() = 0;

  // The application's logger, or, while there is no application object (at
  // load, at unload, in tools), a logger on the same Poco logger, so a line
  // is never a null dereference.
  static MirvaneLogger& logger();
};

// ---------------------------------------------------------------------------
// Least form of a service that the collector-protocol code owns. It answers
// only what the logging code needs to go on, and is replaced (not wrapped)
// when its owner lands.
// ---------------------------------------------------------------------------

// Collector communication (least form): only the agent log set-up and the
// detaching and re-attaching of its file channel. The log limit, which the
// real object reads from the settings, is given to the constructor.
class AgentCom {
 public:
  explicit AgentCom(long long logLimit);
  ~AgentCom();
  AgentCom(const AgentCom&) = delete;
  AgentCom& operator=(const AgentCom&) = delete;

  // Attaches the agent log channels to the Poco root logger and to
  // agentLogger: a configured log file without rotation, else
  // "agent.<pid>.log" in the logging folder behind a splitter, alternating
  // with "agent.<pid>.log.0" at the log limit. False when the folder is
  // missing.
  bool initializeLogger(Poco::Logger& agentLogger);
  // At VM death: detaches the file channel from the splitter.
  void reportUnacknowledgedLogMessages();
  // The collector is unreachable: warns and re-attaches the file channel.
  void timeoutConnecting();

  SimpleSplitterChannel* splitter() { return splitter_.get(); }
  // The agent log file ("" when a configured log file or nothing is used).
  const std::string& agentLogPath() const { return agentLogPath_; }

 private:
  long long logLimit_;
  Poco::AutoPtr<Poco::SimpleFileChannel> fileChannel_;
  Poco::AutoPtr<SimpleSplitterChannel> splitter_;
  bool fileChannelAttached_;
  std::string agentLogPath_;
};
