#pragma once

#include <atomic>
#include <string>

#include "protocol/ComMessage.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google
class AgentSettings;

// ---------------------------------------------------------------------------
// What the capture-engine, entry-point and .NET code needs of the application
// object: its typed settings, the configured deployment name and the queue of
// messages to the collector. The application object (which the configuration
// code cannot see) installs itself here when it exists.
//
// Least form until the application object lands: without an installed
// application the settings are a defaults layer made on first use, the
// deployment name is empty and a client message is dropped (nothing sends to
// the collector yet).
// ---------------------------------------------------------------------------
class AgentAppServices {
 public:
  virtual ~AgentAppServices() = default;

  // The settings layer the agent reads (the local layer of the application).
  virtual const AgentSettings& settings() = 0;
  virtual std::string deploymentName() = 0;
  // Queues the message for the collector path with the file at filePath
  // attached; the callback later runs with the reply on the sender thread.
  virtual void sendClientMessage(const google::protobuf::Message& message, const std::string& filePath,
                                 const std::string& api, ComMessage::Callback callback) = 0;

  // Makes `application` (kept alive while installed) the answer of current();
  // nullptr restores the least form.
  static void install(AgentAppServices* application);
  static AgentAppServices& current();

 private:
  static std::atomic<AgentAppServices*> installed_;
};
