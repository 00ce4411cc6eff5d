#pragma once

#include <list>
#include <mutex>

#include "hits/HitV5Details.h"

namespace HitV5 {
class PHitV5;
}
namespace Zor {
class Context;
}
class ComMessage;
class DuzaraCensorManager;

// Finished hits wait here between statistics intervals. The capture side
// queues each hit on the thread that finished it; the worker thread (and the
// VM-death sequence once more) completes, redacts and sends every queued hit
// to "/agent/hv5", then the statistics report. The queue is bounded by
// "v5-queue-max-size": a hit is queued while the queue holds at most that
// many, so it can reach the limit plus one.
class HitV5Sender {
 public:
  // `redaction` (kept for the sender's life) gives the censor each hit is
  // redacted with.
  explicit HitV5Sender(const DuzaraCensorManager& redaction);
  HitV5Sender(const HitV5Sender&) = delete;
  HitV5Sender& operator=(const HitV5Sender&) = delete;

  // Queues the hit, or drops it (with a warning) when the queue already holds
  // more than the limit. Any thread.
  void enqueueHit(HitV5Details details);
  // Sends every hit queued so far, then the statistics. Worker or VM-death
  // thread, with that thread's JVM context.
  void sendHitsAndStats(Zor::Context* ctx);
  // Redacts the hit's texts, stores its document in the message, attaches
  // its classes' bytes and names the agent with the hit's deployment name.
  void prepareHitToSend(Zor::Context* ctx, HitV5::PHitV5& hit, HitV5Details& details);
  // Nothing to do on a JVM (the .NET flavour attaches its metadata files).
  void handleDotnetMetadataFiles(HitV5::PHitV5& hit) {}
  // The reply handler of "/agent/hv5": a failed transfer is logged, the hit
  // is not sent again.
  static void hitV5Response(const ComMessage& reply);

  int queueSize() const {
    std::lock_guard<std::mutex> guard(enqueueLock_);
    return static_cast<int>(queue_.size());
  }

 private:
  const DuzaraCensorManager& redaction_;
  std::list<HitV5Details> queue_;
  // Guards the queue; makes the size test and the append one step, so hits
  // finishing at once on several threads cannot each pass the test and
  // overshoot the bound.
  mutable std::mutex enqueueLock_;
};
