#include "hits/encoders/EncoderSettings.h"

#include "config/AgentSettings.h"
#include "core/AgentApp.h"

const AgentSettings& EncoderSettings::get() {
  AgentApp* app = AgentApp::app.load();
  if (app != nullptr && app->settings() != nullptr) return *app->settings();
  static const AgentSettings defaults(nullptr, 0);
  return defaults;
}
