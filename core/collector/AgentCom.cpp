#include "core/collector/AgentCom.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/SimpleFileChannel.h>

#include "config/AgentSettings.h"
#include "config/SettingsReader.h"
#include "core/AgentLifecycle.h"
#include "core/HibernateManager.h"
#include "core/TemporaryFilesManager.h"
#include "core/collector/CollectorRegistration.h"
#include "core/collector/PeriodicPoller.h"
#include "core/collector/WatchdogTask.h"
#include "platform/Environment.h"
#include "platform/FileSystemUtil.h"
#include "platform/LoggingConfiguration.h"
#include "platform/MirvaneLogger.h"
#include "platform/Process.h"
#include "platform/SimpleSplitterChannel.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/transport/CollectorTrouble.h"

AgentCom::AgentCom(int pid, const Wiring& wiring)
    : wiring_(wiring),
      poller_(std::make_unique<PeriodicPoller>(*this)),
      pid_(pid),
      transport_(std::make_unique<CURLServiceProvider>()),
      sender_(std::make_unique<MessageSenderTask>(transport_.get(), this)) {
  chooser_.initialize(shutdownSleep_);
}

AgentCom::~AgentCom() {
  // The splitter lists the file channel without a reference on it; empty it
  // before the channel can go, since the loggers may keep the splitter.
  if (splitter_) splitter_->close();
}

void AgentCom::setTransportForTests(MessageTransport* transport) {
  sender_ = std::make_unique<MessageSenderTask>(transport, this);
}

void AgentCom::setWatchdogForTests(std::unique_ptr<WatchdogTask> watchdog) {
  watchdog_ = std::move(watchdog);
}

bool AgentCom::agentLogFile(int pid, std::string& out) {
  const std::string dir = LoggingConfiguration::current().loggingDir();
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return false;
  out = (std::filesystem::path(dir) / ("agent." + std::to_string(pid) + ".log")).string();
  return true;
}

bool AgentCom::initializeLogger() {
  return initializeLogger(Poco::Logger::get("ApplicationStartup"));
}

bool AgentCom::initializeLogger(Poco::Logger& agentLogger) {
  Poco::AutoPtr<Poco::Channel> channel;
  const std::string configured = LoggingConfiguration::current().logFile();
  // The log holds the command line and the configuration: a new file is
  // made for its owner alone before the logging library opens it by name
  // (with the umask's mode). A second file of a rotation lies in the same
  // folder, which the agent made private too.
  if (!configured.empty()) {
    // The user's own file: no rotation, no splitter, nothing to delete later.
    FileSystemUtil::createPrivateFile(configured);
    channel = new Poco::SimpleFileChannel(configured);
  } else {
    std::string path;
    if (!agentLogFile(pid_, path)) return false;
    agentLogPath_ = path;
    FileSystemUtil::createPrivateFile(path);
    fileChannel_ = new Poco::SimpleFileChannel(path);
    const int64_t limit = wiring_.settings->get().logLimit();
    if (limit > 0) fileChannel_->setProperty("rotation", std::to_string(limit));
    splitter_ = new SimpleSplitterChannel();
    splitter_->addChannel(fileChannel_.get());
    if (limit > 0) {
      wiring_.temporaryFiles->addFile(DeletePolicies::IfRegistered, fileChannel_->path());
      wiring_.temporaryFiles->addFile(DeletePolicies::IfRegistered, fileChannel_->secondaryPath());
    }
    fileChannelAttached_.store(1);
    channel = splitter_.get();
    channel->duplicate();
  }
  Poco::Logger::root().setChannel(channel);
  agentLogger.setChannel(channel);
  LoggingConfiguration::current().writeLogMessages();
  return true;
}

bool AgentCom::initialize() {
  ApplicationServices::logger().information("Collector endpoints: " + chooser_.toString());
  // Before the agent's first thread: a thread mapping libraries holds the
  // dynamic loader's locks, which the JVM's main thread takes for every
  // thread it creates and every library it loads during its start-up (it
  // waited 70 to 120 ms behind the sender's mapping of libcurl on a loaded
  // machine). Here the main thread pays the mapping itself and waits for
  // no one.
  transport_->load();
  if (!watchdog_) watchdog_ = std::make_unique<WatchdogTask>(*this);
  watchdog_->start();
  return initializeMessaging();
}

bool AgentCom::initializeMessaging() {
  std::string endpoint;
  if (!chooser_.getEndpoint(endpoint)) {
    ApplicationServices::logger().warning("No remote collectors were specified.");
    return false;
  }
  const bool verify = wiring_.settings->get().useSslVerification();
  if (!transport_->init(std::to_string(pid_), endpoint, verify)) return false;
  // The variables the curl tool and OpenSSL read to trust an authority of
  // one's own; libcurl, the library, reads neither.
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const std::string file = ZizoDude::Environment::getEnv(variable);
    if (file.empty()) continue;
    transport_->setCertificateAuthorities(file);
    ApplicationServices::logger().information(std::string("Trusting the certificate authorities in ") + file +
                                              " (" + variable + ")");
    break;
  }
  sender_->start();
  return true;
}

void AgentCom::sendMessage(const std::string& path, ComMessage::Callback callback) {
  sender_->enqueueMessage(ComMessage::emptyBody(path, callback));
}

void AgentCom::sendMessage(const google::protobuf::Message& message, const std::string& path,
                           ComMessage::Callback callback) {
  sender_->enqueueMessage(ComMessage::fromProto(message, path, callback));
}

void AgentCom::sendMessage(const google::protobuf::Message& message, const std::string& path,
                           const std::string& file, ComMessage::Callback callback) {
  sender_->enqueueMessage(ComMessage::fromProtoWithFile(message, file, path, callback));
}

void AgentCom::tryEstablishConnection() {
  std::string endpoint;
  if (!chooser_.getEndpoint(endpoint)) {
    ApplicationServices::logger().error("No remote collectors were specified.");
    return;
  }
  ApplicationServices::logger().information("Attempting to connect to collector " + endpoint);
  // The ping tests the endpoint just logged, even when an earlier ping's
  // failure moves the transport on while this one waits in the queue.
  ComMessage ping = ComMessage::emptyBody(CollectorRestApi::PING,
                                          [this](const ComMessage& reply) { pingResponseCallback(reply); });
  ping.setEndpoint(endpoint);
  sender_->enqueueMessage(ping);
}

bool AgentCom::tryEstablishConnectionNow() {
  if (state_.load() != NotConnected || !watchdog_ || !watchdog_->connectionAttemptDue()) return false;
  tryEstablishConnection();
  return true;
}

void AgentCom::pingResponseCallback(const ComMessage& reply) {
  if (reply.error() != 0) {
    pingFailed(reply.endpoint());
    ApplicationServices::logger().warning("Failed to ping collector: " + reply.errorDescription());
    return;
  }
  registerAgent();
}

void AgentCom::pingFailed(const std::string& endpoint) {
  std::string current;
  if (endpoint.empty() || (chooser_.getEndpoint(current) && current == endpoint)) {
    chooser_.connectionFailedWithCurrentEndpoint();
  }
  // Later attempts and the other messages go to the endpoint the chooser
  // names now.
  if (chooser_.getEndpoint(current)) transport_->setBaseUrl(current);
  ++pingFailures_;
  if (pingFailures_ < SLOW_DOWN_AFTER_FAILURES) return;
  if (pingFailures_ == SLOW_DOWN_AFTER_FAILURES) {
    ApplicationServices::logger().warning("AgentCom: Failed connecting " + std::to_string(pingFailures_) +
                                          " times. Slowing connection intervals.");
  }
  delayReconnect(SLOW_RECONNECT_MS);
}

int AgentCom::registrationRefused() {
  ++refusals_;
  // 2^n seconds; past 2^7 the cap holds (and the shift stays in range).
  const int delay = refusals_ >= 7 ? SLOW_RECONNECT_MS : std::min(SLOW_RECONNECT_MS, 1000 << refusals_);
  ApplicationServices::logger().warning("AgentCom: the collector refused the registration " +
                                        std::to_string(refusals_) + (refusals_ == 1 ? " time" : " times") +
                                        " in a row; the next attempt within " + std::to_string(delay / 1000) +
                                        " s");
  delayReconnect(delay);
  return delay;
}

void AgentCom::registerAgent() {
  int expected = NotConnected;
  if (state_.load() != NotConnected) return;
  if (!state_.compare_exchange_strong(expected, Registering)) {
    ApplicationServices::logger().error("CAS Failure at registartion. State: " +
                                        std::to_string(state_.load()));
    return;
  }
  wiring_.registration->registerAgent();
}

void AgentCom::fillRegisterationRequest(Agent::PRegisterAgent& request) {
  const int token = agentToken_.load();
  if (token != -1) request.set_agent_token(token);
  static const std::string names[] = {"jvm", "jvmlinkage"};
  std::string library;
  if (ZizoDude::Process::getLibraryFromProcess(pid_, names, names + 2, library, nullptr))
    request.set_jvm_lib_file(library);
}

void AgentCom::setConnected() {
  state_.store(Connected);
  pingFailures_ = 0;
  refusals_ = 0;
  CollectorTrouble::registrationAccepted();
  std::string endpoint;
  chooser_.getEndpoint(endpoint);
  wiring_.registration->setCollectorUrl(endpoint);
  ApplicationServices::logger().information("Connected to collector " +
                                            wiring_.registration->collectorDetails());
}

void AgentCom::logAgentConnected() {
  if (!fileChannel_) return;
  fileChannel_->log(
      Poco::Message("AgentCom", "Agent connected successfully.", Poco::Message::PRIO_INFORMATION));
}

void AgentCom::timeoutConnecting(int failures) {
  if (failures < 2 || state_.load() == NotConnected) return;
  state_.store(NotConnected);
  ApplicationServices::logger().warning("Collector is down!");
  int detached = 0;
  if (fileChannel_ && splitter_ && fileChannelAttached_.compare_exchange_strong(detached, 1)) {
    splitter_->addChannel(fileChannel_.get());
  }
}

void AgentCom::setAgentToken(int token) {
  agentToken_.store(token);
  transport_->setToken(std::to_string(token));
}

void AgentCom::setUniqueId(const std::string& text) {
  transport_->setUniqueId(text);
}

void AgentCom::setServiceToken(const std::string& text) {
  transport_->setServiceToken(text);
}

void AgentCom::delayReconnect(int milliseconds) {
  if (watchdog_) watchdog_->delayReconnect(milliseconds);
}

void AgentCom::terminateConnection(bool stopReconnecting) {
  ApplicationServices::logger().information("Terminating communication.");
  state_.store(Terminated);
  if (stopReconnecting && watchdog_) watchdog_->stopReconnect();
}

std::chrono::steady_clock::time_point AgentCom::graceDeadline() const {
  // A day at most: a larger setting would overflow the clock's arithmetic.
  const int64_t seconds = std::min<int64_t>(std::max<int64_t>(shutdownSleep_, 0), 86400);
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

bool AgentCom::closeAgentComGracefully(bool sleep) {
  return closeAgentComGracefully(sleep ? graceDeadline() : std::chrono::steady_clock::now());
}

bool AgentCom::closeAgentComGracefully(std::chrono::steady_clock::time_point drainUntil) {
  // The grace time is there for the last class bytes, hits and statistics
  // VM death queued; sleeping it out whole kept every JVM alive two seconds
  // after its application had finished, with nothing left to send.
  const auto left = drainUntil - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    sender_->waitUntilIdle(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  if (watchdog_) watchdog_->stop();
  // A collector that does not answer held the sender in its transfer, and
  // the JVM's exit with it: the grace time, and then as long again while VM
  // death waited for the sender thread to end.
  // A transfer that still moves goes on: the close waits for it as long.
  if (sender_->stop()) sender_->waitUntilEnded(std::chrono::milliseconds(CANCEL_WAIT_MS));
  return sender_->cutATransfer();
}

void AgentCom::disable(bool sleep) {
  wiring_.hibernation->logStart("Closing communication threads");
  closeAgentComGracefully(sleep);
  wiring_.hibernation->logCompletion("Communication threads closed");
}

void AgentCom::reportUnacknowledgedLogMessages() {
  int attached = 1;
  if (fileChannel_ && splitter_ && fileChannelAttached_.compare_exchange_strong(attached, 0)) {
    splitter_->removeChannel(fileChannel_.get());
  }
}

void AgentCom::clearStartupChannel() {
  if (!fileChannel_) return;
  if (splitter_ && fileChannelAttached_.exchange(0) == 1) splitter_->removeChannel(fileChannel_.get());
  fileChannel_->close();
  fileChannel_ = nullptr;
}

bool AgentCom::vmDeathStarted() {
  return wiring_.lifecycle->vmDeathStarted();
}

void AgentCom::workThreadStarted() {
  wiring_.lifecycle->workThreadStarted();
}

void AgentCom::workThreadFinished() {
  wiring_.lifecycle->workThreadFinished();
}
