#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/HibernateManager.h"
#include "core/PeriodicPoller.h"
#include "core/TemporaryFiles.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneAgentLogger.h"
#include "protocol/ComMessage.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

class AgentCom;
class AgentSettings;

// The agent application: the one object through which every part of the
// agent reaches the others (AgentApp::app).
//
// Least form: only the services that the built parts call: the agent
// logger, the settings, the queueing of collector messages through the
// collector connection when there is one, the application-state flags the
// agent threads read (set by hand until the state operations exist), and
// the registration request without its reply handling. The class is
// replaced, not wrapped, when the agent core is built.
class AgentApp : public ApplicationServices {
 public:
  // Reply handler of a collector message; null means the reply is not
  // handled.
  using ReplyCallback = ComMessage::Callback;

  // Set once the application object is built; null before and after.
  static std::atomic<AgentApp*> app;

  AgentApp();
  ~AgentApp() override;
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;

  MirvaneLogger& getLogger() override { return logger_; }
  // The settings the agent runs with (least form: one layer holding the
  // defaults, with no settings files and no collector settings).
  AgentSettings* settings() { return settings_.get(); }

  // The identity the collector assigns at registration: -1 while none is
  // assigned (least form: set by hand until registration handles its reply).
  int deploymentId() const { return deploymentId_.load(); }
  int serviceUniqueKey() const { return serviceUniqueKey_.load(); }
  void setDeploymentId(int id) { deploymentId_.store(id); }
  void setServiceUniqueKey(int key) { serviceUniqueKey_.store(key); }

  // Queues `message` for the collector path `path`; `callback` later runs on
  // the sender thread with the reply.
  void sendClientMessage(const google::protobuf::Message& message, const std::string& path,
                         ReplyCallback callback);

  // Least form only: where queued messages go instead of the collector
  // connection (tests capture them); with neither, a message is dropped.
  using MessageSink =
      std::function<void(const google::protobuf::Message&, const std::string&, ReplyCallback)>;
  void setMessageSink(MessageSink sink);

  // ---- The collector connection (owned) ----
  void setAgentCom(std::unique_ptr<AgentCom> com);
  AgentCom* agentCom() const { return agentCom_.get(); }

  // ---- Application state (least form: flags) ----
  bool vmDeathStarted() const { return vmDeathStarted_.load(); }
  void setVmDeathStarted(bool value) { vmDeathStarted_.store(value); }
  // One agent thread's end report.
  void workThreadFinished();
  int finishedThreads() const;
  // Waits up to `timeoutMs` until `count` threads reported their end.
  bool waitForFinishedThreads(int count, long timeoutMs);
  bool isVmStarted() const { return vmStarted_.load(); }
  void setVmStarted(bool value) { vmStarted_.store(value); }
  bool isAgentValid() const { return agentValid_.load(); }
  void setAgentValid(bool value) { agentValid_.store(value); }
  bool isBootFinished() const { return bootFinished_.load(); }
  void bootModeFinished(bool value) { bootFinished_.store(value); }
  bool avoidingExceptionHandlingFinished() const { return exceptionAvoidanceFinished_.load(); }
  void disableExceptionHandlingFinished() { exceptionAvoidanceFinished_.store(true); }

  // ---- Registration (least form: the request only) ----
  // Builds the registration request, lets the connection complete it and
  // queues it; the reply is not handled yet.
  void registerAgent();
  void setCollectorUrl(const std::string& url);
  std::string collectorDetails() const;

  PeriodicPoller& periodicPoller() { return poller_; }
  HibernateManager& hibernateManager() { return hibernateManager_; }
  TemporaryFiles& temporaryFiles() { return temporaryFiles_; }

 private:
  MirvaneAgentLogger logger_;
  std::unique_ptr<AgentSettings> settings_;
  std::atomic<int> deploymentId_{-1};
  std::atomic<int> serviceUniqueKey_{-1};
  std::mutex sinkLock_;
  MessageSink sink_;
  std::unique_ptr<AgentCom> agentCom_;
  std::atomic<bool> vmDeathStarted_{false};
  std::atomic<bool> vmStarted_{false};
  std::atomic<bool> agentValid_{false};
  std::atomic<bool> bootFinished_{false};
  std::atomic<bool> exceptionAvoidanceFinished_{false};
  mutable std::mutex finishedLock_;
  std::condition_variable finishedChanged_;
  int finishedThreads_ = 0;
  mutable std::mutex urlLock_;
  std::string collectorUrl_;
  PeriodicPoller poller_;
  HibernateManager hibernateManager_;
  TemporaryFiles temporaryFiles_;
};
