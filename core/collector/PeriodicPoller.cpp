#include "core/collector/PeriodicPoller.h"

#include <string>

#include <google/protobuf/arena.h>

#include "config/AgentSettings.h"
#include "core/AgentServices.h"
#include "core/collector/AgentCom.h"
#include "core/collector/CollectorTasks.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Service.pb.h"

std::atomic<google::protobuf::Arena*> PeriodicPoller::_arena{nullptr};
int32_t PeriodicPoller::continuousFailedConnectionResponses = 0;

namespace {

// Stands in for the internal settings of a reply that carries application
// settings alone.
const Agent::PInternalSettings& emptySettings() {
  static const Agent::PInternalSettings* const empty = new Agent::PInternalSettings();
  return *empty;
}

}  // namespace

void PeriodicPoller::useArena(google::protobuf::Arena* arena) {
  // No reply is being parsed at this point (see the header), so an arena
  // made before this call can go.
  delete _arena.exchange(arena, std::memory_order_acq_rel);
}

google::protobuf::Arena* PeriodicPoller::arena() {
  google::protobuf::Arena* arena = _arena.load(std::memory_order_acquire);
  if (arena != nullptr) return arena;
  auto* made = new google::protobuf::Arena();
  if (_arena.compare_exchange_strong(arena, made, std::memory_order_acq_rel)) return made;
  delete made;
  return arena;
}

void PeriodicPoller::poll(int64_t iteration) {
  if (iteration % 10 != 0) return;
  AgentServices* app = AgentServices::app.load();
  if (app == nullptr) return;
  Service::PAgentPoll request;
  if (iteration % 300 != 0) request.set_send_memory_stats(true);
  request.set_environment_id(app->envId());
  request.set_application_name(app->agentName());
  request.set_settings_id(app->settingsUuid());
  app->sendClientMessage(request, CollectorRestApi::PERIODIC_POLL, &PeriodicPoller::pollResponseCallback);
}

void PeriodicPoller::pollResponseCallback(const ComMessage& reply) {
  AgentServices* app = AgentServices::app.load();
  if (app == nullptr) return;
  AgentCom* com = app->agentCom();
  if (reply.error() != 0) {
    ++continuousFailedConnectionResponses;
    if (com != nullptr) com->timeoutConnecting(continuousFailedConnectionResponses);
    ApplicationServices::logger().warning("Failed to poll collector: " + std::to_string(reply.error()));
    return;
  }
  continuousFailedConnectionResponses = 0;
  google::protobuf::Arena* replyArena = arena();
  replyArena->Reset();
  const Service::PAgentPollResponse& response = *reply.toProto<Service::PAgentPollResponse>(replyArena);

  if (response.has_request_for_registration() && response.request_for_registration()) {
    if (com != nullptr) com->reRegister();
    ApplicationServices::logger().information("Collector asked for re-registration");
    return;
  }
  CollectorTasks& tasks = CollectorTasks::current();
  if (response.has_app_settings()) {
    const AppSettings::PApplicationSetting applicationSetting(response.app_settings());
    app->setSettingsUuid(applicationSetting.settingsid());
    tasks.updateBreakpoints(applicationSetting);
  }
  if (response.has_settings() || response.has_app_settings()) {
    tasks.applySettings(response.has_settings() ? response.settings() : emptySettings(),
                        response.has_app_settings() ? response.app_settings()
                                                    : AppSettings::PApplicationSetting::default_instance());
  }
  if (response.has_reset_snapshots()) {
    const auto& keys = response.reset_snapshots().request_keys();
    ApplicationServices::logger().information("Received " + std::to_string(keys.size()) +
                                              " reset snapshot requests");
    for (const Key::PRequestKeyV5& key : keys) tasks.resetRequestKeyStats(key);
  }
  if (response.has_should_dormant() && response.should_dormant()) {
    if (AgentSettingsServices::rozEnabled()) {
      ApplicationServices::logger().warning(
          "Request for halting this agent was received and ignored as this feature is not supported in Roz.");
    } else {
      ApplicationServices::logger().information("Request for halting this agent was received. Dormant.");
      app->setState(AgentState::Dormant);
    }
  }
  if (response.has_send_memory_stats() && response.send_memory_stats()) tasks.sendMemoryStats();
}
