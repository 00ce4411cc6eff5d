#include "core/CollectorTasks.h"

#include <string>
#include <vector>

#include "core/AgentApp.h"
#include "platform/ProcessImpl.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Agent.pb.h"

std::atomic<CollectorTasks*> CollectorTasks::installed_{nullptr};

void CollectorTasks::install(CollectorTasks* tasks) {
  installed_.store(tasks);
}

CollectorTasks& CollectorTasks::current() {
  static CollectorTasks least;
  CollectorTasks* tasks = installed_.load();
  return tasks != nullptr ? *tasks : least;
}

void CollectorTasks::applySettings(const Agent::PInternalSettings&, const AppSettings::PApplicationSetting&) {
}

void CollectorTasks::resetRequestKeyStats(const Key::PRequestKeyV5&) {}

void CollectorTasks::sendMemoryStats() {
  AgentApp* app = AgentApp::app.load();
  if (app == nullptr) return;
  Agent::PMemoryStats stats;
  std::vector<std::string> lines;
  ZizoDude::ProcessImpl::logProcessMemoryStatus(lines, "", "");
  std::string text;
  for (const std::string& line : lines) text += line + "|";
  stats.set_native_memory_message(text);
  app->sendClientMessage(stats, CollectorRestApi::AGENT_MEMORY_STATS, nullptr);
}

void CollectorTasks::sendStats(Zor::Context*) {}

void CollectorTasks::updateBreakpoints(const AppSettings::PApplicationSetting&) {}
