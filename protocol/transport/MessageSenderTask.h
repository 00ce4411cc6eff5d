#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <Poco/Event.h>

#include "platform/LockyStlQueueImpl.h"
#include "protocol/ComMessage.h"
#include "protocol/transport/MessageTransport.h"

// The one thread that talks to the collector. Producers on any thread queue
// messages; this thread sends them one after another, runs each reply
// handler and removes the request and reply files. Until the connection is
// Connected only the ping and the registration request go out; anything
// else is dropped and its file removed.
//
// A request with a retainer (ComMessage::Retainer) that is not delivered
// (dropped while not Connected, a failed transfer, a 5xx answer) goes back
// to its retainer with its file instead, untried when the retainer says it
// is not worth a try now. Whatever will not be sent once
// the thread stops (the rest of its pass, the queue, later arrivals) has its
// file removed.
class MessageSenderTask {
 public:
  // What the sender needs of the application and of the connection; the
  // collector connection gives it.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool vmDeathStarted() = 0;
    virtual bool isConnected() = 0;
    // The thread's start report, once the thread exists, and its end
    // report, called once as its last action.
    virtual void workThreadStarted() = 0;
    virtual void workThreadFinished() = 0;
  };

  // The name the thread carries in the process (thread lists, core dumps).
  static const char* const THREAD_NAME;
  static constexpr long WAIT_FOR_WORK_MS = 120;

  MessageSenderTask(MessageTransport* transport, Host* host);
  // Never joins: the thread may outlive the agent's use of it. Call only
  // when it was not started or has ended.
  virtual ~MessageSenderTask();
  MessageSenderTask(const MessageSenderTask&) = delete;
  MessageSenderTask& operator=(const MessageSenderTask&) = delete;

  // Starts the thread on run(), unless the VM's death has begun or it was
  // started before.
  void start();
  // Queues a copy and wakes the thread; after stop() the message is refused
  // and its file removed.
  void enqueueMessage(const ComMessage& message);
  // Sets the stop flag and cancels the transfer under way
  // (MessageTransport::cancel); the thread ends after its current wait or
  // that transfer, which, standing still or crawling, ends as a failed one
  // within about a second. Whether a transfer was under way.
  bool stop();
  // Whether the cancel cut a transfer (its reply came back CANCELLED after
  // stop()).
  bool cutATransfer() const { return cut_.load(); }
  bool stopped() const { return stop_.load(); }
  // Waits at most `limit` until nothing is queued and no pass is under
  // way; true when that came. False at once when the thread is not running
  // (never started, or ended): what is queued then is never sent.
  bool waitUntilIdle(std::chrono::milliseconds limit);
  // Waits at most `limit` until the thread ended (or never ran); true when
  // it did. On the thread itself, false at once.
  bool waitUntilEnded(std::chrono::milliseconds limit);

  void run();
  // Waits at most WAIT_FOR_WORK_MS while the queue is empty.
  void waitForWork();
  // One pass over everything queued so far.
  void sendMessages();
  // What one transfer came to: whether the collector took the request
  // (ComMessage::delivered) and the HTTP status of its answer (0: none).
  struct Outcome {
    bool delivered = false;
    int httpStatus = 0;
  };
  // One transfer and its reply handling.
  Outcome sendMessage(const ComMessage& message);

  // Waits for the thread to end (tests only; the agent never joins).
  void joinForTests();

 private:
  void sendPass();
  // Sends one message of a pass, or passes it by; then hands it to its
  // retainer or removes its file.
  void handle(const ComMessage& message);
  void markPass(bool inPass);
  // Removes the files of everything still queued.
  void discardQueued();

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> started_{false};
  MessageTransport* transport_;
  Host* host_;
  LockyStlQueueImpl<ComMessage> queue_;
  Poco::Event wakeUp_{Poco::Event::EVENT_AUTORESET};
  // Whether the thread runs and is inside a pass; waitUntilIdle waits on
  // their changes.
  std::mutex idleLock_;
  std::condition_variable idleChanged_;
  bool running_ = false;
  bool inPass_ = false;
};
