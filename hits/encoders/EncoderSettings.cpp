/*
 * Builds the encoders' settings in two steps: a copy of the agent settings' values, then the
 * switches that live elsewhere. read runs both; a caller of fromSettings alone gets test mode, the
 * engine switch and the no-locals switch as false.
 */
#include "hits/encoders/EncoderSettings.h"

#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "config/hits/HitV5Config.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

EncoderSettings EncoderSettings::read(const AgentSettings& settings) {
  EncoderSettings s = fromSettings(settings);
  s.readOthers();
  return s;
}

EncoderSettings EncoderSettings::fromSettings(const AgentSettings& settings) {
  EncoderSettings s;
  s.maxRecursionDepth = settings.maxRecursionDepth();
  s.maxArrayEncodingSize = settings.maxArrayEncodingSize();
  s.maxStringEncodingSize = settings.maxStringEncodingSize();
  s.keepVoidWalk = settings.keepVoidWalkEnabled();
  s.verboseDiag = settings.verboseDiag();
  s.debugLde = settings.debugLde();
  s.ldeLogLocals = settings.ldeLogLocals();
  return s;
}

void EncoderSettings::readOthers() {
  testMode = GlobalSettings::find<bool>(HitV5Config::HIT_V5_TEST_MODE_ENABLED);
  // The hook may be unset, which counts as off.
  engineOn = AgentSettingsServices::rozEnabled != nullptr && AgentSettingsServices::rozEnabled();
  // The engine copies its settings into the JVM layer's configuration only
  // while it is on; off, both stay false.
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  const Zor::Configuration* config = vm != nullptr ? vm->config() : nullptr;
  noLocals = config != nullptr && (config->disableLocals() || config->emptyFrames());
}

// The settings object is built once, but read runs on each call, so the registry and engine values
// are fresh.
EncoderSettings EncoderSettings::defaults() {
  static const AgentSettings settings(nullptr, 0);
  return read(settings);
}
