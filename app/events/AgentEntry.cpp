// The agent library's entry points, which the loader forwards.
#include <jni.h>

#include <string>

#include "app/events/AgentCallbacks.h"
#include "config/AgentConfigurations.h"
#include "jvm/Events.h"
#include "jvm/VMInstance.h"

namespace Zor {
// Set by the first Agent_OnLoad of the process, whatever it then does.
bool initialized = false;
}  // namespace Zor

namespace {
Zor::VM::Instance* const vmInstance = Zor::VM::Instance::inst();
}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  if (Zor::initialized) return 0;
  Zor::initialized = true;
  Zor::BaseAgent* agent = Zor::BaseAgent::agent();
  if (agent == nullptr) return 0;
  // Before anything logs: the loggers ask the configuration whether the
  // user lines are silent and where the agent log goes.
  AgentConfigurations::installLogging();
  vmInstance->initialize(vm, false);
  // Without JVMTI or its capabilities the agent stays inert.
  if (!vmInstance->enableDebugging()) return 0;
  agent->load(options != nullptr ? std::string(options) : std::string());
  return 0;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM*, char*, void*) {
  Zor::BaseAgent* agent = Zor::BaseAgent::agent();
  if (agent != nullptr) agent->attach();
  return 0;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
  Zor::BaseAgent* agent = Zor::BaseAgent::agent();
  if (agent != nullptr) agent->unload();
}

}  // extern "C"
