#pragma once

#include <shared_mutex>
#include <vector>

#include <Poco/Channel.h>

// Passes every message to each listed channel, in the order added. The list
// neither owns the channels nor holds references on them: whoever attaches a
// channel keeps it alive while it is listed.
class SimpleSplitterChannel : public Poco::Channel {
 public:
  SimpleSplitterChannel() = default;

  // Nothing for a null pointer; a channel added twice is listed twice.
  void addChannel(Poco::Channel* channel);
  // Removes the first entry equal to channel; nothing when absent.
  void removeChannel(Poco::Channel* channel);
  // Empties the list; the channels are neither closed nor released.
  void close() override;
  void log(const Poco::Message& message) override;

 protected:
  ~SimpleSplitterChannel() override = default;

 private:
  std::vector<Poco::Channel*> channels_;
  std::shared_mutex mutex_;
};
