#include "config/LayerServices.h"

#include "config/AgentPaths.h"
#include "config/AgentSettings.h"
#include "config/JavaInternalUtil.h"
#include "jvm/classes/ConfigurationBuilder.h"
#include "jvm/classes/DiagServices.h"
#include "jvm/classes/VMClassesInitializer.h"

namespace {

// Through AgentSettingsServices, so that what replaces the settings switch
// there is what the bindings read.
bool rozEnabledSetting() {
  return AgentSettingsServices::rozEnabled();
}

}  // namespace

void LayerServices::install() {
  Zor::Classes::installConfigurationBuilder();
  DiagServices::loggingDir = &AgentPaths::loggingDir;
  DiagServices::throwableStackTrace = &JavaInternalUtil::getThrowableStackTrace;
  Zor::VMClassesInitializer::rozEnabled = &rozEnabledSetting;
}
