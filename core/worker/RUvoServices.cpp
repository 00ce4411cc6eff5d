#include "core/worker/RUvoServices.h"

#include "config/AgentPaths.h"
#include "config/AgentSettings.h"
#include "core/AgentServices.h"
#include "core/collector/AgentCom.h"
#include "jvm/VMInstance.h"
#include "platform/TimerUtil.h"

bool RUvoServices::retransform(Zor::Context* ctx, Zor::Class& cls) {
  return cls.retransform();
}

int RUvoServices::platformType() {
  AgentServices* app = AgentServices::app.load();
  return app != nullptr ? app->platformType() : 0;
}

bool RUvoServices::keepRUvoEnabled() {
  AgentServices* app = AgentServices::app.load();
  return app != nullptr && app->settings() != nullptr && app->settings()->keepRUvoEnabled();
}

int64_t RUvoServices::hibernateRuvoInterval() {
  AgentServices* app = AgentServices::app.load();
  return app != nullptr && app->settings() != nullptr ? app->settings()->hibernateRuvoInterval() : 0;
}

int64_t RUvoServices::nowMillis() {
  return ZizoDude::TimerUtil::epochTimeMillis();
}

std::string RUvoServices::loggingDir() {
  return AgentPaths::loggingDir();
}

void RUvoServices::closeCommunication() {
  AgentServices* app = AgentServices::app.load();
  if (app != nullptr && app->agentCom() != nullptr) app->agentCom()->closeAgentComGracefully(false);
}

bool RUvoServices::disableClassFileLoadHook() {
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  return vm != nullptr && vm->disableCFLHCallback();
}
