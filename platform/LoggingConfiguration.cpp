#include "platform/LoggingConfiguration.h"

namespace {

class EmptyConfiguration : public LoggingConfiguration {
 public:
  bool noUserLogging() const override { return true; }
  std::string logFile() const override { return std::string(); }
  std::string loggingDir() const override { return std::string(); }
  void writeLogMessages() const override {}
};

}  // namespace

// Constant-initialised, so a provider installed from a static initialiser of
// another translation unit is never overwritten by this one's.
std::atomic<const LoggingConfiguration*> LoggingConfiguration::installed_{nullptr};

void LoggingConfiguration::install(const LoggingConfiguration* provider) {
  installed_.store(provider, std::memory_order_release);
}

const LoggingConfiguration& LoggingConfiguration::current() {
  const LoggingConfiguration* provider = installed_.load(std::memory_order_acquire);
  if (provider != nullptr) return *provider;
  // Never destroyed: lines may come from threads that outlive static
  // destruction at exit.
  static const EmptyConfiguration* empty = new EmptyConfiguration();
  return *empty;
}
