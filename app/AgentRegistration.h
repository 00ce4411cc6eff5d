#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <Poco/Event.h>

#include "core/collector/CollectorRegistration.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Agent.pb.h"

class AgentApp;

// The agent's registration with the collector: the request, its reply, what
// the agent does once registered, and what it learns of itself on the way
// (its service name and settings id, the collector's address, the command
// line it showed). Owned by AgentApp, reached as AgentApp::registration();
// the collector connection is built with it as its CollectorRegistration.
class AgentRegistration : public CollectorRegistration {
 public:
  // How long the main thread's start waits for the registration.
  static constexpr long REGISTRATION_WAIT_MS = 1000;

  explicit AgentRegistration(AgentApp& app) : app_(app) {}
  AgentRegistration(const AgentRegistration&) = delete;
  AgentRegistration& operator=(const AgentRegistration&) = delete;

  // Builds the registration request, lets the connection complete it and
  // queues it; the reply comes to registerAgentMessageResponse.
  void registerAgent() override;
  // The registration reply, on the sender thread.
  static void registerAgentMessageResponse(const ComMessage& reply);
  void agentRegistrationFailed(const Agent::PRejectAgentDetails& details);
  // The collector answered, but not with a registration: an HTTP status
  // other than 2xx, or a body that is not a registration reply. Logged with
  // `reason` and tried again as after a failed ping.
  void registrationNotTaken(const std::string& reason);
  // A 4xx answer: the collector refused the registration (a wrong token,
  // a wrong path). Told once per cause on the console, and tried again
  // after a delay that grows with each refusal in a row
  // (AgentCom::registrationRefused).
  void registrationRefused(int httpStatus);
  // A 2xx answer whose body is no registration reply: registrationNotTaken,
  // and the first time the user line that says so.
  void notARegistrationReply(int httpStatus);
  bool agentRegistered() const { return registered_.load(); }
  // The collector accepted the registration: marks the agent registered,
  // wakes a main thread still waiting in the initial state, connects and
  // sends the general information and the seen-class notice.
  void setAgentRegistered();
  void updateInFilterAgent();
  // Sends the general JVM information once it was collected (at the main
  // thread's start); otherwise nothing.
  void sendAgentGeneralInfo();
  // The JVM information was collected: the command line is kept, and the
  // general information goes out unless an accepted registration sent it.
  void jvmInfoCollected();
  // The main thread's wait (at most REGISTRATION_WAIT_MS) for the
  // registration; false when it timed out.
  bool waitForRegistration();
  // Waits until `deadline` at most for an accepted registration, in any
  // state (VM death's wait to send the hits it holds); true when the agent
  // is registered.
  bool waitForRegistrationUntil(std::chrono::steady_clock::time_point deadline);

  void setCollectorUrl(const std::string& url) override;
  std::string collectorUrl() const;
  // For the connection's log lines: "\"service\", url: <url>", either part
  // left out while unknown.
  std::string collectorDetails() const override;
  std::string serviceName() const;
  void setServiceName(const std::string& name);
  std::string settingsUuid() const override;
  void setSettingsUuid(const std::string& uuid) override;
  // Forwarded to the connection.
  void setAgentToken(int token);
  void setServiceToken(const std::string& token);
  void setUniqueId(const std::string& id);
  // The process's command line as sent to the collector (secret system
  // properties redacted); empty before the first registration.
  std::string commandLine() const;

 private:
  // The process's command line with secret system properties redacted.
  std::string shownCommandLine() const;

  AgentApp& app_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> generalInfoSent_{false};
  std::atomic<bool> notAReplyTold_{false};
  Poco::Event registrationEvent_{Poco::Event::EVENT_AUTORESET};
  // Told once an accepted registration's work is done (the connection is
  // Connected then), whatever the application's state.
  std::mutex acceptedLock_;
  std::condition_variable acceptedChanged_;
  bool accepted_ = false;
  mutable std::mutex identityLock_;
  std::string serviceName_;
  std::string settingsUuid_;
  std::string commandLine_;
  mutable std::mutex urlLock_;
  std::string collectorUrl_;
};
