#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneAgentLogger.h"
#include "protocol/ComMessage.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

class AgentSettings;

// The agent application: the one object through which every part of the
// agent reaches the others (AgentApp::app).
//
// Least form: only the services that the built parts call, the agent logger,
// the settings and the queueing of collector messages. There is no
// collector connection yet, so a message is dropped, as the sender drops
// every message but ping and registration while it is not connected. The
// class is replaced, not wrapped, when the agent core is built.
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

  // Least form only: where queued messages go instead of the sender thread
  // (tests capture them); an empty sink drops them.
  using MessageSink =
      std::function<void(const google::protobuf::Message&, const std::string&, ReplyCallback)>;
  void setMessageSink(MessageSink sink);

 private:
  MirvaneAgentLogger logger_;
  std::unique_ptr<AgentSettings> settings_;
  std::atomic<int> deploymentId_{-1};
  std::atomic<int> serviceUniqueKey_{-1};
  std::mutex sinkLock_;
  MessageSink sink_;
};
