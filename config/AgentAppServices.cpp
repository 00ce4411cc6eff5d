#include "config/AgentAppServices.h"

#include <memory>
#include <mutex>

#include "config/AgentSettings.h"

namespace {

class LeastAgentApp : public AgentAppServices {
 public:
  const AgentSettings& settings() override {
    // Made on first use: a settings layer opens its inter-process lock file,
    // which needs the locks folder of the environments set up first.
    std::call_once(once_, [this] { defaults_.reset(new AgentSettings(nullptr, 0)); });
    return *defaults_;
  }
  std::string deploymentName() override { return std::string(); }
  void sendClientMessage(const google::protobuf::Message&, const std::string&, const std::string&,
                         ComMessage::Callback) override {}

 private:
  std::once_flag once_;
  std::unique_ptr<AgentSettings> defaults_;
};

}  // namespace

// Constant-initialised, so an application installed from a static
// initialiser of another translation unit is never overwritten.
std::atomic<AgentAppServices*> AgentAppServices::installed_{nullptr};

void AgentAppServices::install(AgentAppServices* application) {
  installed_.store(application, std::memory_order_release);
}

AgentAppServices& AgentAppServices::current() {
  AgentAppServices* application = installed_.load(std::memory_order_acquire);
  if (application != nullptr) return *application;
  // Never destroyed: agent threads may still ask at process exit.
  static LeastAgentApp* least = new LeastAgentApp();
  return *least;
}
