#include "core/ResetRequesetKeyStatsHandler.h"

#include "config/AgentSettings.h"
#include "core/StatsSources.h"
#include "protocol/messages/Key.pb.h"

ResetRequesetKeyStatsHandler::ResetRequesetKeyStatsHandler(const Key::PRequestKeyV5& key)
    : key_(new Key::PRequestKeyV5(key)) {}

ResetRequesetKeyStatsHandler::~ResetRequesetKeyStatsHandler() = default;

// The exception-context keys of the request go to the agent extension,
// whose reset does nothing in this agent; they are not looked up.
void ResetRequesetKeyStatsHandler::run() {
  StatsSources& sources = StatsSources::current();
  sources.resetRequestStats(*key_);
  sources.resetDiriSnapshot(*key_);
  if (AgentSettingsServices::rozEnabled()) sources.requestResetSnapshot(*key_);
}
