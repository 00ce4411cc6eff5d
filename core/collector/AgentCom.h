#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <Poco/AutoPtr.h>

#include "protocol/ComMessage.h"
#include "protocol/transport/AgentCollectorChooser.h"
#include "protocol/transport/CURLServiceProvider.h"
#include "protocol/transport/MessageSenderTask.h"

namespace Agent {
class PRegisterAgent;
}
namespace google {
namespace protobuf {
class Message;
}
}  // namespace google
namespace Poco {
class Logger;
class SimpleFileChannel;
}  // namespace Poco

class AgentIdentity;
class AgentLifecycle;
class CollectorLink;
class CollectorRegistration;
class CollectorTasks;
class HibernateManager;
class PeriodicPoller;
class SettingsReader;
class SimpleSplitterChannel;
class TemporaryFilesManager;
class WatchdogTask;

// The agent's connection to the collector: the endpoint chooser, the HTTP
// transport and the sender thread; it starts the watchdog, keeps the
// connection state, pings, hands registration to the application, counts
// failed pings and slows reconnection down, and closes the threads at
// shutdown. It also sets up the agent's own log file. Lives until the
// process ends.
class AgentCom : public MessageSenderTask::Host {
 public:
  enum State { NotConnected = 0, Registering = 1, Connected = 2, Terminated = 3 };

  static constexpr uint32_t SLOW_DOWN_AFTER_FAILURES = 200;
  static constexpr int SLOW_RECONNECT_MS = 120000;
  // How long a close waits for the transfer under way to end: libcurl's
  // next progress call ends one that stands still or crawls (measured:
  // within half a second); one that still moves has as long to finish.
  static constexpr int CANCEL_WAIT_MS = 2000;

  // What the connection and its threads (the watchdog, the periodic poll,
  // the sender's reply handlers) use of the agent. The application fills
  // it with its own parts, which live as long as it; none may be null.
  struct Wiring {
    // The log file's rotation, TLS verification, the watchdog's periods.
    const SettingsReader* settings = nullptr;
    // The state, the start-up periods and the threads' reports.
    AgentLifecycle* lifecycle = nullptr;
    // The names a poll carries.
    const AgentIdentity* identity = nullptr;
    CollectorRegistration* registration = nullptr;
    // Where the periodic poll is queued.
    CollectorLink* link = nullptr;
    // What a poll's reply hands on.
    CollectorTasks* tasks = nullptr;
    HibernateManager* hibernation = nullptr;
    // The log files removed at VM death once the agent registered.
    TemporaryFilesManager* temporaryFiles = nullptr;
  };

  AgentCom(int pid, const Wiring& wiring);
  ~AgentCom() override;
  AgentCom(const AgentCom&) = delete;
  AgentCom& operator=(const AgentCom&) = delete;

  // The agent log set-up, installed on the root Poco logger and on the
  // application's logger (`agentLogger`, by default the one the
  // application writes through). False, changing nothing, when there is no
  // configured log file and no logging folder.
  bool initializeLogger();
  bool initializeLogger(Poco::Logger& agentLogger);
  static bool agentLogFile(int pid, std::string& out);
  // Starts the watchdog, then the messaging; false without an endpoint or
  // when the transport does not initialise.
  bool initialize();
  bool initializeMessaging();

  // Any thread: the body file is written here, on the caller's thread.
  void sendMessage(const std::string& path, ComMessage::Callback callback);
  void sendMessage(const google::protobuf::Message& message, const std::string& path,
                   ComMessage::Callback callback);
  void sendMessage(const google::protobuf::Message& message, const std::string& path, const std::string& file,
                   ComMessage::Callback callback);

  void tryEstablishConnection();
  // The watchdog's connection attempt made now, on the calling thread, for
  // a thread about to wait for the registration (the main thread's start):
  // the watchdog's first attempt comes only after its first one-second
  // sleep. Made only while nothing is connected or registering and when the
  // watchdog would attempt at its next iteration (running, no reconnect
  // delay pending, reconnection not stopped). True when a ping was queued.
  bool tryEstablishConnectionNow();
  void pingResponseCallback(const ComMessage& reply);
  // `endpoint`: where the failed ping went. The chooser moves on only when
  // that is still its current endpoint ("" counts as current): a ping that
  // waited in the queue behind a failing one must not move the chooser off
  // the endpoint the first failure already moved it to.
  void pingFailed(const std::string& endpoint = std::string());
  // The collector refused a registration (HTTP 4xx): retrying every second
  // changes nothing until a person acts, so the n-th refusal in a row delays
  // the next attempt by 2^n seconds (2, 4, 8, ...), up to SLOW_RECONNECT_MS.
  // The count starts again when a registration is accepted. The delay in
  // milliseconds.
  int registrationRefused();
  uint32_t refusals() const { return refusals_; }
  void registerAgent();
  void fillRegisterationRequest(Agent::PRegisterAgent& request);
  void setConnected();
  void logAgentConnected();
  bool isConnected() override { return state_.load() == Connected; }
  State state() const { return static_cast<State>(state_.load()); }
  void reRegister() { state_.store(NotConnected); }
  void timeoutConnecting(int failures);
  void setAgentToken(int token);
  int agentToken() const { return agentToken_.load(); }
  void setUniqueId(const std::string& text);
  void setServiceToken(const std::string& text);
  void delayReconnect(int milliseconds);

  void terminateConnection(bool stopReconnecting);
  // Stops the watchdog and the sender. With `sleep`, the sender first
  // delivers what is queued, for the grace time at most: the wait ends as
  // soon as nothing is queued and no transfer is under way. A transfer
  // still under way then is cancelled, and the close waits for it to end
  // (CANCEL_WAIT_MS at most): a collector that does not answer holds the
  // close no longer than the grace time and about a second. Whether the
  // cancel cut a transfer.
  bool closeAgentComGracefully(bool sleep);
  // The same, delivering until `drainUntil` at most.
  bool closeAgentComGracefully(std::chrono::steady_clock::time_point drainUntil);
  // Now plus the grace time (none when it is 0 or less).
  std::chrono::steady_clock::time_point graceDeadline() const;
  void disable(bool sleep);
  // No log-forwarding channel exists in this agent: nothing to block.
  void blockForwardChannelTransfer(bool block) {}
  void reportUnacknowledgedLogMessages();
  void clearStartupChannel();

  // MessageSenderTask::Host
  bool vmDeathStarted() override;
  void workThreadStarted() override;
  void workThreadFinished() override;

  const Wiring& wiring() const { return wiring_; }
  WatchdogTask* watchdog() { return watchdog_.get(); }
  PeriodicPoller& poller() { return *poller_; }
  MessageSenderTask& sender() { return *sender_; }
  AgentCollectorChooser& chooser() { return chooser_; }
  CURLServiceProvider& transport() { return *transport_; }
  SimpleSplitterChannel* splitter() { return splitter_.get(); }
  // The agent log file ("" when a configured log file or nothing is used).
  const std::string& agentLogPath() const { return agentLogPath_; }
  uint32_t pingFailures() const { return pingFailures_; }
  int64_t shutdownSleep() const { return shutdownSleep_; }

  // Tests: the transport the sender uses instead of libcurl, and the
  // watchdog's clock and JVM (set before initialize()).
  void setTransportForTests(MessageTransport* transport);
  void setWatchdogForTests(std::unique_ptr<WatchdogTask> watchdog);

 private:
  Wiring wiring_;
  std::unique_ptr<PeriodicPoller> poller_;
  std::unique_ptr<WatchdogTask> watchdog_;
  Poco::AutoPtr<Poco::SimpleFileChannel> fileChannel_;
  Poco::AutoPtr<SimpleSplitterChannel> splitter_;
  int pid_;
  std::atomic<int> agentToken_{-1};
  AgentCollectorChooser chooser_;
  int64_t shutdownSleep_ = 2;
  std::atomic<int> fileChannelAttached_{0};
  std::atomic<int> state_{NotConnected};
  uint32_t pingFailures_ = 0;  // sender thread only
  uint32_t refusals_ = 0;      // sender thread only
  std::unique_ptr<CURLServiceProvider> transport_;
  std::unique_ptr<MessageSenderTask> sender_;
  std::string agentLogPath_;
};
