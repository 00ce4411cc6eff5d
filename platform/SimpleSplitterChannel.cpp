#include "platform/SimpleSplitterChannel.h"

#include <algorithm>
#include <mutex>

void SimpleSplitterChannel::addChannel(Poco::Channel* channel) {
  if (channel == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  channels_.push_back(channel);
}

void SimpleSplitterChannel::removeChannel(Poco::Channel* channel) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto found = std::find(channels_.begin(), channels_.end(), channel);
  if (found != channels_.end()) channels_.erase(found);
}

void SimpleSplitterChannel::close() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  channels_.clear();
}

void SimpleSplitterChannel::log(const Poco::Message& message) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (Poco::Channel* channel : channels_) channel->log(message);
}
