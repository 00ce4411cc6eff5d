#include "platform/ApplicationServices.h"

#include <filesystem>

#include <Poco/Logger.h>
#include <Poco/SimpleFileChannel.h>

#include "platform/LoggingConfiguration.h"
#include "platform/MirvaneAgentLogger.h"
#include "platform/ProcessImpl.h"
#include "platform/SimpleSplitterChannel.h"

std::atomic<ApplicationServices*> ApplicationServices::app{nullptr};

MirvaneLogger& ApplicationServices::logger() {
  ApplicationServices* current = app.load(std::memory_order_acquire);
  if (current != nullptr) return current->getLogger();
  // Never destroyed: lines may come from threads that outlive static
  // destruction at exit.
  static MirvaneAgentLogger* fallback =
      new MirvaneAgentLogger(Poco::Logger::get("ApplicationStartup"));
  return *fallback;
}

// --- AgentCom (least form) ---

AgentCom::AgentCom(long long logLimit) : logLimit_(logLimit), fileChannelAttached_(false) {}

AgentCom::~AgentCom() {
  // The splitter lists the file channel without a reference on it; empty it
  // before the channel can go, since the loggers may keep the splitter.
  if (splitter_) splitter_->close();
}

bool AgentCom::initializeLogger(Poco::Logger& agentLogger) {
  std::string configured = LoggingConfiguration::current().logFile();
  if (!configured.empty()) {
    fileChannel_ = new Poco::SimpleFileChannel(configured);
    Poco::Logger::root().setChannel(fileChannel_);
    agentLogger.setChannel(fileChannel_);
    LoggingConfiguration::current().writeLogMessages();
    return true;
  }
  std::string dir = LoggingConfiguration::current().loggingDir();
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return false;
  agentLogPath_ = (std::filesystem::path(dir) /
                   ("agent." + std::to_string(ZizoDude::ProcessImpl::id()) + ".log"))
                      .string();
  fileChannel_ = new Poco::SimpleFileChannel(agentLogPath_);
  if (logLimit_ > 0) fileChannel_->setProperty("rotation", std::to_string(logLimit_));
  splitter_ = new SimpleSplitterChannel();
  splitter_->addChannel(fileChannel_.get());
  fileChannelAttached_ = true;
  Poco::Logger::root().setChannel(splitter_);
  agentLogger.setChannel(splitter_);
  LoggingConfiguration::current().writeLogMessages();
  return true;
}

void AgentCom::reportUnacknowledgedLogMessages() {
  if (!splitter_ || !fileChannelAttached_) return;
  splitter_->removeChannel(fileChannel_.get());
  fileChannelAttached_ = false;
}

void AgentCom::timeoutConnecting() {
  ApplicationServices::logger().warning("Collector is down!");
  if (!splitter_ || fileChannelAttached_) return;
  splitter_->addChannel(fileChannel_.get());
  fileChannelAttached_ = true;
}
