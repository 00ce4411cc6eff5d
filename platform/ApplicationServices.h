#pragma once

#include <atomic>
#include <map>
#include <mutex>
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
// Least forms of services that the configuration, collector-protocol and
// agent-core code own. Each answers only what the logging code needs to go
// on, and is replaced (not wrapped) when its owner lands.
// ---------------------------------------------------------------------------

// Configuration (least form): a plain key map stands for the merged
// configuration map.
class AgentConfigurations {
 public:
  // True when "kavrin.quenta.silent" is absent or empty; else its value read
  // as a boolean.
  static bool noUserLogging();
  // "kavrin.quenta.log.file", else "kavrin.quenta.logfile"; empty when neither.
  static std::string logFile();

  // Least form only: the map's contents.
  static void set(const std::string& key, const std::string& value);
  static void clear();

 private:
  static std::string value(const std::string& key);
  static std::mutex mutex_;
  static std::map<std::string, std::string> values_;
};

// Agent folders (least form): the logging folder as set; no early lines kept.
class AgentPaths {
 public:
  static std::string loggingDir();
  // Replays the lines kept before the agent log existed (none here).
  static void writeLogMessages();

  // Least form only.
  static void setLoggingDir(const std::string& dir);

 private:
  static std::mutex mutex_;
  static std::string loggingDir_;
};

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
