#include "platform/ApplicationServices.h"

#include <Poco/Logger.h>

#include "platform/MirvaneAgentLogger.h"

std::atomic<ApplicationServices*> ApplicationServices::app{nullptr};

MirvaneLogger& ApplicationServices::logger() {
  ApplicationServices* current = app.load(std::memory_order_acquire);
  if (current != nullptr) return current->getLogger();
  // Never destroyed: lines may come from threads that outlive static
  // destruction at exit.
  static MirvaneAgentLogger* fallback = new MirvaneAgentLogger(Poco::Logger::get("ApplicationStartup"));
  return *fallback;
}
