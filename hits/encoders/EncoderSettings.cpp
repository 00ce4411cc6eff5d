#include "hits/encoders/EncoderSettings.h"

#include "config/AgentSettings.h"
#include "core/AgentServices.h"

const AgentSettings& EncoderSettings::get() {
  AgentServices* app = AgentServices::app.load();
  if (app != nullptr && app->settings() != nullptr) return *app->settings();
  static const AgentSettings defaults(nullptr, 0);
  return defaults;
}
