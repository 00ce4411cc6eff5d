/*
 * Hands outgoing messages to the collector connection and gathers log lines into batches on the
 * way. An installed sink takes the place of the connection for messages sent with just a path or
 * with a retainer; the file, path-only and ready-made request forms go straight to the connection.
 * With neither in place, a message is dropped and its callback is not called. Log lines wait in
 * one batch per target, each under its own lock, and leave through the same plain send.
 */
#include "app/AgentMessaging.h"

#include "config/AgentSettings.h"
#include "config/SettingsReader.h"
#include "core/collector/AgentCom.h"
#include "platform/LogMessage.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/LogMessageProto.h"
#include "protocol/MessageFolder.h"

// ------------------------------------------------------------------ messages

void AgentMessaging::sendClientMessage(const google::protobuf::Message& message, const std::string& path,
                                       ReplyCallback callback) {
  // The sink is copied under its lock and called after the lock is released, so it may itself
  // replace the sink.
  MessageSink sink = currentSink();
  if (sink) {
    sink(message, path, callback);
  } else if (com_) {
    com_->sendMessage(message, path, callback);
  }
}

void AgentMessaging::sendClientMessage(const google::protobuf::Message& message, const std::string& filePath,
                                       const std::string& path, ReplyCallback callback) {
  // An empty file path means an ordinary message, which the sink can then receive.
  if (filePath.empty()) {
    sendClientMessage(message, path, callback);
    return;
  }
  if (com_) com_->sendMessage(message, path, filePath, callback);
}

void AgentMessaging::sendClientMessage(const std::string& path, ReplyCallback callback) {
  if (com_) com_->sendMessage(path, callback);
}

void AgentMessaging::sendClientMessage(const google::protobuf::Message& message, const std::string& path,
                                       ReplyCallback callback, ComMessage::Retainer* retainer) {
  MessageSink sink = currentSink();
  if (sink) {
    // The sink gets no retainer, and nothing is noted for a later process.
    sink(message, path, callback);
    return;
  }
  if (!com_) return;
  ComMessage request = ComMessage::fromProto(message, path, callback);
  // The empty message (the process is exiting) has nothing to keep; a body
  // held in memory is kept like a file, and only a file is noted for a
  // later process.
  if (!request.api().empty()) {
    request.setRetainer(retainer);
    // The pointer is loaded once, so the null check and the call see the same value. Retainer and
    // note both come before the request is queued, where the sender may take it up.
    if (MessageFolder* notes = retainedNotes_.load()) notes->noteRetained(request);
  }
  com_->sender().enqueueMessage(request);
}

void AgentMessaging::sendClientMessage(const ComMessage& request) {
  if (com_) {
    com_->sender().enqueueMessage(request);
  } else {
    // With no connection to take the request over, its clean-up falls to this method.
    request.cleanup();
  }
}

AgentMessaging::MessageSink AgentMessaging::currentSink() {
  std::lock_guard<std::mutex> lock(sinkLock_);
  return sink_;
}

void AgentMessaging::setMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  sink_ = std::move(sink);
}

// ---------------------------------------------------------------- log batches

void AgentMessaging::logToService(const std::string& text) {
  // Sending now also flushes the service lines already waiting in the batch.
  logToTarget(LogMessage(LogMessage::Service, LogMessage::Error, text), true);
}

void AgentMessaging::logToTarget(const LogMessage& message, bool sendNow) {
  if (message.target() == LogMessage::Service) {
    logToTarget(message, sendNow, Agent::TARGET_SERVICE, serviceBatchLock_, serviceBatch_);
  } else {
    // Every target other than Service ends up in the backend batch.
    logToTarget(message, sendNow, Agent::TARGET_BACKEND, backendBatchLock_, backendBatch_);
  }
}

void AgentMessaging::logToTarget(const LogMessage& message, bool sendNow, Agent::PLogMessagesTarget target,
                                 std::mutex& mutex, std::vector<Agent::PLogMessage>& batch) {
  Agent::PLogMessage line;
  fillProto(message, line);
  const int batchSize =
      logBatchSizeOverridden_.load() ? logBatchSizeForTests_.load() : settings_->externalLogBatchSize();
  // Held while the batch becomes the outgoing message, so that a batch is
  // never sent twice or split between two messages.
  std::lock_guard<std::mutex> lock(mutex);
  batch.push_back(std::move(line));
  // With a batch size of 3, two lines wait and the third sends all three; sendNow sends whatever
  // is there, the new line included.
  if (!sendNow && static_cast<int>(batch.size()) != batchSize) return;
  Agent::PLogMessages messages;
  messages.set_target(target);
  // Swap moves each line's content into the message without copying it and leaves an empty entry,
  // which the clear then removes.
  for (Agent::PLogMessage& entry : batch) messages.add_messages()->Swap(&entry);
  batch.clear();
  // The batch lock is still held here, so a sink must not log to the same target from within this
  // call.
  sendClientMessage(messages, CollectorRestApi::LOG_FORWARD_MESSAGES, nullptr);
}
