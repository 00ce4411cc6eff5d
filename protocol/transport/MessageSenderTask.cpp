#include "protocol/transport/MessageSenderTask.h"

#include <pthread.h>

#include <exception>

#include <Poco/Exception.h>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/CollectorRestApi.h"

const char* const MessageSenderTask::THREAD_NAME = "Mirvane-SEND";

namespace {

// Removes a message's body file when the scope ends, however it ends.
class FileRemoval {
 public:
  explicit FileRemoval(const ComMessage& message) : message_(message) {}
  ~FileRemoval() { message_.cleanup(); }
  FileRemoval(const FileRemoval&) = delete;
  FileRemoval& operator=(const FileRemoval&) = delete;

 private:
  const ComMessage& message_;
};

// A request the sender did not deliver: back to its retainer with its file,
// else dropped with it.
void notDelivered(const ComMessage& message) {
  if (message.retainer() != nullptr) {
    message.retainer()->takeBack(message);
  } else {
    message.cleanup();
  }
}

}  // namespace

MessageSenderTask::MessageSenderTask(MessageTransport* transport, Host* host)
    : transport_(transport), host_(host) {}

MessageSenderTask::~MessageSenderTask() {
  if (thread_.joinable()) thread_.detach();
}

void MessageSenderTask::start() {
  if (host_->vmDeathStarted()) return;
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard<std::mutex> guard(idleLock_);
    running_ = true;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), THREAD_NAME);
    run();
  });
  host_->workThreadStarted();
}

void MessageSenderTask::enqueueMessage(const ComMessage& message) {
  if (stop_.load()) {
    // Never sent: its body must not stay behind.
    message.cleanup();
    return;
  }
  queue_.enqueue(message);
  wakeUp_.set();
}

bool MessageSenderTask::stop() {
  stop_.store(true);
  const bool cancelled = transport_->cancel();
  wakeUp_.set();
  return cancelled;
}

namespace {

// Runs one step of the thread; nothing it throws ends the thread.
template <typename Step>
void runGuarded(Step step) {
  try {
    step();
  } catch (const Poco::Exception& e) {
    ApplicationServices::logger().error("MessageSenderTask::runTask failed. Reason: " + e.displayText());
  } catch (const std::exception& e) {
    ApplicationServices::logger().error(std::string("MessageSenderTask::runTask failed. Reason: ") +
                                        e.what());
  } catch (...) {
    ApplicationServices::logger().error("MessageSenderTask::runTask failed. Reason: Unknown.");
  }
}

}  // namespace

void MessageSenderTask::run() {
  // What the first transfer would set up (libcurl's global initialisation
  // and its handles; the library itself was mapped before this thread
  // started), set up when the thread starts, during the JVM's own start-up:
  // out of the way of the first transfer, the ping whose reply, with the
  // registration's, the application's main thread waits for.
  runGuarded([this] { transport_->prepare(); });
  while (!stop_.load()) {
    runGuarded([this] {
      waitForWork();
      sendMessages();
    });
  }
  discardQueued();
  {
    std::lock_guard<std::mutex> guard(idleLock_);
    running_ = false;
  }
  idleChanged_.notify_all();
  host_->workThreadFinished();
}

void MessageSenderTask::discardQueued() {
  std::list<ComMessage> left;
  queue_.flushInto(left);
  for (const ComMessage& message : left) message.cleanup();
}

void MessageSenderTask::markPass(bool inPass) {
  {
    std::lock_guard<std::mutex> guard(idleLock_);
    inPass_ = inPass;
  }
  idleChanged_.notify_all();
}

bool MessageSenderTask::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(idleLock_);
  return idleChanged_.wait_for(guard, limit, [this] { return !running_ || (!inPass_ && queue_.empty()); }) &&
         running_;
}

bool MessageSenderTask::waitUntilEnded(std::chrono::milliseconds limit) {
  if (std::this_thread::get_id() == thread_.get_id()) return false;
  std::unique_lock<std::mutex> guard(idleLock_);
  return idleChanged_.wait_for(guard, limit, [this] { return !running_; });
}

void MessageSenderTask::waitForWork() {
  if (!queue_.empty()) return;
  wakeUp_.tryWait(WAIT_FOR_WORK_MS);
}

void MessageSenderTask::sendMessages() {
  // Marked before the queue is taken, so that a waiter never sees an empty
  // queue while its messages are still on their way.
  markPass(true);
  try {
    sendPass();
  } catch (...) {
    markPass(false);
    throw;
  }
  markPass(false);
}

void MessageSenderTask::sendPass() {
  std::list<ComMessage> pass;
  queue_.flushInto(pass);
  while (!pass.empty()) {
    // Stopped: the thread ends after the transfer under way; the rest of
    // the pass will not be sent.
    if (stop_.load()) {
      for (const ComMessage& message : pass) message.cleanup();
      return;
    }
    const ComMessage message = pass.front();
    pass.pop_front();
    try {
      handle(message);
    } catch (...) {
      // A faulty reply ends this pass, but the messages behind it (a hit
      // among them, perhaps) stay queued, in order and with their files,
      // ahead of anything queued since.
      queue_.splice(pass);
      throw;
    }
  }
}

void MessageSenderTask::handle(const ComMessage& message) {
  const bool mayGo = message.api() == CollectorRestApi::PING ||
                     message.api() == CollectorRestApi::REGISTER_AGENT || host_->isConnected();
  if (!mayGo || (message.retainer() != nullptr && !message.retainer()->tryNow())) {
    notDelivered(message);
    return;
  }
  Outcome outcome;
  try {
    outcome = sendMessage(message);
  } catch (...) {
    // A reply handler that threw: the request's file goes like any sent
    // one's.
    message.cleanup();
    throw;
  }
  if (message.retainer() != nullptr && !outcome.delivered) {
    message.retainer()->takeBack(message);
    return;
  }
  FileRemoval removal(message);
  if (message.retainer() == nullptr) return;
  if (outcome.httpStatus >= 400) {
    message.retainer()->refused(message, outcome.httpStatus);
  } else {
    message.retainer()->delivered(message);
  }
}

MessageSenderTask::Outcome MessageSenderTask::sendMessage(const ComMessage& message) {
  ComMessage reply = transport_->send(message);
  if (stop_.load() && reply.error() == MessageTransport::CANCELLED) cut_.store(true);
  reply.setEndpoint(message.endpoint());
  FileRemoval removal(reply);
  if (message.callback()) message.callback()(reply);
  return Outcome{reply.delivered(), reply.httpStatus()};
}

void MessageSenderTask::joinForTests() {
  if (thread_.joinable()) thread_.join();
}
