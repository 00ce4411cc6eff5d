// Registration with the collector: the request, its reply, and what the
// agent does once registered.
#include "app/AgentRegistration.h"

#include <cstdio>

#include "app/AgentApp.h"
#include "app/tasks/SettingsUpdatedHandler.h"
#include "config/AgentSettings.h"
#include "config/java/JVMOptions.h"
#include "config/java/JVMPropertyCensor.h"
#include "core/collector/AgentCom.h"
#include "core/collector/DormantJvmManager.h"
#include "hits/RecordingStateManager.h"
#include "platform/ProcessImpl.h"
#include "platform/UserLogger.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Util.pb.h"
#include "protocol/transport/CollectorTrouble.h"
#include "protocol/transport/MessageTransport.h"

void AgentRegistration::registerAgent() {
  AgentCom* com = app_.agentCom();
  if (com == nullptr) return;
  app_.getLogger().information("Registering agent (Name: \"" + app_.agentName() + "\", PID: " +
                               std::to_string(app_.pid()) + ") -- version: " + AgentIdentity::AGENT_VERSION +
                               " (snapshot: " + AgentIdentity::AGENT_SNAPSHOT_VERSION + ")");
  const std::string command = shownCommandLine();
  {
    std::lock_guard<std::mutex> lock(identityLock_);
    commandLine_ = command;
  }
  const AgentSettings& s = *app_.settings();
  Agent::PRegisterAgent request;
  request.set_agent_snapshot_version(AgentIdentity::AGENT_SNAPSHOT_VERSION);
  request.set_org_id(s.organizationId());
  request.set_account_id(s.accountId());
  request.set_project_id(s.projectId());
  request.set_token(s.token());
  request.set_command_line(command);
  request.set_process_start_time(app_.startTime());
  const std::string errorFile = JVMOptions::errorFile();
  if (!errorFile.empty()) request.set_fatality_error_file(errorFile);
  app_.fillAgentIdentifiers(request.mutable_identifiers());
  if (app_.state() == AgentState::Dormant) {
    DormantJvmManager::fillDormantDetails(request.mutable_dormant_jvm_details());
    DormantJvmManager::setSentAsDormant();
  }
  request.set_another_native_agent_present(app_.recordingStateManager().isAnotherNativeAgentPresent());
  com->fillRegisterationRequest(request);
  com->sendMessage(request, CollectorRestApi::REGISTER_AGENT,
                   &AgentRegistration::registerAgentMessageResponse);
}

std::string AgentRegistration::shownCommandLine() const {
  std::string command;
  const int pid = app_.pid();
  ZizoDude::ProcessImpl::getProcessCommandLineString(pid != -1 ? pid : ZizoDude::ProcessImpl::id(), command);
  // The collector shows the command line to people: secret system
  // properties (passwords, keys, tokens) never leave the process.
  return JVMPropertyCensor::displayCommandLine(command);
}

void AgentRegistration::registerAgentMessageResponse(const ComMessage& reply) {
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr) return;
  AgentRegistration& registration = app->registration();
  MirvaneLogger& logger = app->getLogger();
  if (reply.error() == MessageTransport::REPLY_OVER_BOUND) {
    // The collector answered, but not with anything the agent takes: tried
    // again as after a 5xx answer.
    registration.registrationNotTaken("the collector's answer was over the bound on a reply's size");
    return;
  }
  if (reply.error() != 0) {
    logger.error("Failed to send agent registration message: " + reply.errorDescription());
    registration.agentRegistrationFailed(Agent::PRejectAgentDetails::default_instance());
    return;
  }
  // Only a 2xx answer whose body is a registration reply registers. A proxy
  // or a collector failing on its side answers 5xx with an error page or
  // nothing: taken for an empty reply, that registered the agent for good
  // without the collector's redaction set, and its hits went out without
  // the collector's patterns. A rejection the collector spelt out counts
  // whatever the status it came with.
  Agent::PAgentRegistered registered;
  const bool parsed = reply.parseBody(registered);
  if (parsed && registered.has_success() && !registered.success()) {
    registration.agentRegistrationFailed(registered.rejection_details());
    return;
  }
  const int status = reply.httpStatus();
  if (status >= 400 && status <= 499) {
    registration.registrationRefused(status);
    return;
  }
  if (status < 200 || status > 299) {
    registration.registrationNotTaken("the collector answered HTTP " + std::to_string(status));
    return;
  }
  if (!parsed) {
    registration.notARegistrationReply(status);
    return;
  }
  if (registered.has_service_name()) registration.setServiceName(registered.service_name());
  if (registered.has_init_data() || registered.has_app_settings()) {
    SettingsUpdatedHandler(registered.init_data(), registered.app_settings()).run();
  }
  if (registered.has_agent_unique_id()) registration.setUniqueId(registered.agent_unique_id());
  if (registered.has_app_settings()) {
    registration.setSettingsUuid(registered.app_settings().settingsid());
    app->liveDebugging().updateBreakpoints(registered.app_settings());
  }
  if (registered.has_deployment_id()) app->setDeploymentId(registered.deployment_id());
  registration.setAgentToken(registered.agent_token());
  // The token authenticates every later request: it stays out of the log.
  logger.information("Agent registered successfully (PID: " + std::to_string(app->pid()) +
                     ", Token: " + JVMPropertyCensor::REDACTED + " )");
  registration.setAgentRegistered();
}

void AgentRegistration::agentRegistrationFailed(const Agent::PRejectAgentDetails& details) {
  MirvaneLogger& logger = app_.getLogger();
  const std::string reason = details.has_reject_reason() ? details.reject_reason() : "Unknown Reason";
  if (details.has_reject_forever() && details.reject_forever()) {
    logger.error("Agent registration failed forever, going dormant (PID: " + std::to_string(app_.pid()) +
                 ") : " + reason);
    app_.setState(AgentState::Dormant);
    return;
  }
  logger.warning("Agent registration failed (PID: " + std::to_string(app_.pid()) + ") : " + reason);
  AgentCom* com = app_.agentCom();
  if (com == nullptr) return;
  if (details.has_retry_timeout_sec()) {
    logger.information("Going to delay next registration attempt by " +
                       std::to_string(details.retry_timeout_sec()) + "s");
    com->delayReconnect(details.retry_timeout_sec() * 1000);
  }
  com->reRegister();
}

void AgentRegistration::registrationNotTaken(const std::string& reason) {
  app_.getLogger().error("Agent registration was not accepted: " + reason);
  // Tried again as after a refused connection: the next endpoint, and the
  // attempts slow down after as many failures.
  if (AgentCom* com = app_.agentCom()) com->pingFailed();
  Agent::PRejectAgentDetails details;
  details.set_reject_reason(reason);
  agentRegistrationFailed(details);
}

void AgentRegistration::registrationRefused(int httpStatus) {
  AgentCom* com = app_.agentCom();
  if (com != nullptr) {
    // The registration went to the transport's endpoint, which moves on
    // only on this thread.
    CollectorTrouble::tell(CollectorTrouble::ofStatus(
        com->transport().baseUrl() + CollectorRestApi::REGISTER_AGENT, httpStatus));
    // Delayed before the state allows the next attempt.
    com->registrationRefused();
  }
  registrationNotTaken("the collector answered HTTP " + std::to_string(httpStatus));
}

void AgentRegistration::notARegistrationReply(int httpStatus) {
  // A web server or a proxy answering in the collector's place: tried again
  // every second with the agent log alone saying why. Told once, as the
  // transport tells the first 5xx.
  if (!notAReplyTold_.exchange(true)) {
    UserLogger::warn("The collector answers the registration with HTTP status " + std::to_string(httpStatus) +
                     " and a body that is no registration reply, as a web server or a proxy in its place "
                     "would: the agent is not registered for now. The agent keeps trying.");
  }
  registrationNotTaken("the collector's answer (HTTP " + std::to_string(httpStatus) +
                       ") is not a registration reply");
}

void AgentRegistration::setAgentRegistered() {
  const bool userCodeSeen = app_.classInFilterFound();
  app_.getLogger().information(std::string("Agent is registered: ") + (userCodeSeen ? "1" : "0"));
  registered_.store(true);
  if (app_.state() == AgentState::Initial) {
    registrationEvent_.set();
    UserLogger::info("Mirvane loaded successfully.");
  }
  DormantJvmManager::updateDormantUponRegisterAck();
  if (AgentCom* com = app_.agentCom()) {
    com->setConnected();
    com->logAgentConnected();
  }
  sendAgentGeneralInfo();
  updateInFilterAgent();
  // Settled here, before the hits are sent, while the process runs. Once
  // VM death started, only VM death settles them, when it sends: taken over
  // here, they would be removed unsent with this process's files when VM
  // death went on without sending (it saw no registration and had no hit of
  // its own to wait for one). The registration's flag is set above, before
  // the state is read: either VM death sees the registration and sends, or
  // the state is seen here.
  if (!app_.vmDeathStarted()) app_.settleEndedProcesses();
  {
    std::lock_guard<std::mutex> guard(acceptedLock_);
    accepted_ = true;
  }
  acceptedChanged_.notify_all();
}

void AgentRegistration::updateInFilterAgent() {
  app_.messaging().sendClientMessage(CollectorRestApi::SEEN_CLASS_IN_FILTER, nullptr);
  app_.getLogger().information("Updating initial CP for agent (PID: " + std::to_string(app_.pid()) + ")");
}

void AgentRegistration::sendAgentGeneralInfo() {
  Agent::PUpdateAgentGeneralInfo info;
  // Before the main thread started there is nothing to tell.
  if (!app_.fillJvmInfo(info)) return;
  info.set_command_line(commandLine());
  info.set_deployment_name(app_.deploymentName());
  info.set_execution_id(app_.executionId());
  app_.messaging().sendClientMessage(info, CollectorRestApi::UPDATE_AGENT_INFO, nullptr);
  generalInfoSent_.store(true);
}

void AgentRegistration::jvmInfoCollected() {
  {
    std::lock_guard<std::mutex> lock(identityLock_);
    if (commandLine_.empty()) commandLine_ = shownCommandLine();
  }
  // Whichever comes second, this or an accepted registration, sends it.
  if (!generalInfoSent_.load()) sendAgentGeneralInfo();
}

bool AgentRegistration::waitForRegistration() {
  // A time-out is no failure: the application runs on unregistered.
  return registered_.load() || registrationEvent_.tryWait(REGISTRATION_WAIT_MS) || registered_.load();
}

bool AgentRegistration::waitForRegistrationUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(acceptedLock_);
  return acceptedChanged_.wait_until(guard, deadline, [this] { return accepted_; });
}

// ------------------------------------------------------------ identity

void AgentRegistration::setCollectorUrl(const std::string& url) {
  std::lock_guard<std::mutex> guard(urlLock_);
  collectorUrl_ = url;
}

std::string AgentRegistration::collectorUrl() const {
  std::lock_guard<std::mutex> guard(urlLock_);
  return collectorUrl_;
}

std::string AgentRegistration::collectorDetails() const {
  std::string details;
  const std::string service = serviceName();
  if (!service.empty()) details = "\"" + service + "\", ";
  const std::string url = collectorUrl();
  if (!url.empty()) details += "url: " + url;
  return details;
}

std::string AgentRegistration::serviceName() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return serviceName_;
}

void AgentRegistration::setServiceName(const std::string& name) {
  std::lock_guard<std::mutex> lock(identityLock_);
  serviceName_ = name;
}

std::string AgentRegistration::settingsUuid() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return settingsUuid_;
}

void AgentRegistration::setSettingsUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(identityLock_);
  settingsUuid_ = uuid;
}

std::string AgentRegistration::commandLine() const {
  std::lock_guard<std::mutex> lock(identityLock_);
  return commandLine_;
}

void AgentRegistration::setAgentToken(int token) {
  if (AgentCom* com = app_.agentCom()) com->setAgentToken(token);
}

void AgentRegistration::setServiceToken(const std::string& token) {
  if (AgentCom* com = app_.agentCom()) com->setServiceToken(token);
}

void AgentRegistration::setUniqueId(const std::string& id) {
  if (AgentCom* com = app_.agentCom()) com->setUniqueId(id);
}
