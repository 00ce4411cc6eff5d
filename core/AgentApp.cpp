#include "core/AgentApp.h"

#include <Poco/Logger.h>

#include "config/AgentSettings.h"
#include "config/LayerServices.h"

std::atomic<AgentApp*> AgentApp::app{nullptr};

AgentApp::AgentApp()
    : logger_(Poco::Logger::get("ApplicationStartup")), settings_(new AgentSettings(nullptr, 0)) {
  // The layers below the configuration get its services before any JVM work.
  LayerServices::install();
  ApplicationServices::app.store(this);
}

AgentApp::~AgentApp() {
  ApplicationServices* self = this;
  ApplicationServices::app.compare_exchange_strong(self, nullptr);
  AgentApp* me = this;
  app.compare_exchange_strong(me, nullptr);
}

void AgentApp::sendClientMessage(const google::protobuf::Message& message, const std::string& path,
                                 ReplyCallback callback) {
  MessageSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkLock_);
    sink = sink_;
  }
  if (sink) sink(message, path, callback);
}

void AgentApp::setMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(sinkLock_);
  sink_ = std::move(sink);
}
