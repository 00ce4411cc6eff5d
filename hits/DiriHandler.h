#pragma once

#include <cstdint>
#include <string>

#include "hits/HitHandler.h"
#include "protocol/messages/RecordingEvent.pb.h"

namespace Zor {
class Method;
class Object;
class Stack;
class StackFrame;
class Thread;
}  // namespace Zor
class DiagLogger;

// The hit handler of logged errors. The log-event entry builds one per log
// event of interest, on the logging thread, and calls work(); when the log
// line is to carry a short link and work() left no initialized key, the
// entry asks createFakeRequestKey() for one made from the top of the stack,
// so that an earlier hit of the same place can still be linked. The hit's
// request type is 8 (log event); its key has no event hash.
class DiriHandler : public HitHandler {
 public:
  // The log-site statistics, which live in a layer above hit capture. The
  // application installs its own; without one no log site is registered.
  class LogSites {
   public:
    virtual ~LogSites() = default;
    // The first hit of a new key, at location (in the method's own
    // instructions) of method.
    virtual void addRequest(const Key::PRequestKeyV5& key, long long contextHash, Zor::Method& method,
                            int location) = 0;
    // The collector reset the key's snapshot statistics.
    virtual void resetSnapshot(const Key::PRequestKeyV5& key) = 0;
  };
  // sites must outlive every hit; null uninstalls.
  static void installLogSites(LogSites* sites);

  // Header texts keep this many characters.
  static constexpr size_t MAX_HEADER_TEXT = 32767;

  // message: the logged message, as the logging framework formatted it
  // (modified UTF-8); provider: the logging framework's name; throwable:
  // the logged throwable, or a null object (it becomes the snapshot's
  // event object). startTime: epoch milliseconds at which the log call
  // began (the snapshot-duration limit counts from it; 0: no limit). The
  // thread, the throwable and the trace must outlive the handler.
  DiriHandler(const HitHandler::Wiring& wiring, Zor::Thread& thread, const std::string& message,
              const std::string& provider, RecordingEvent::PDiriLogLevel level, Zor::Object& throwable,
              DiagLogger& trace, long long startTime);
  ~DiriHandler() override;

  void handleFirstHit(Zor::Method& method) override;
  bool initRequestKey() override;
  void foundRelevantFrame(Zor::StackFrame& frame) override;
  bool doWork() override;

  // initRequestKey() with the given event hash.
  bool baseInitRequestKey(long long eventHash);
  // After work() left the key uninitialized: a key located at the top
  // non-native frame, whose event hash is the universal hash of the whole
  // stack. False (nothing to link) when the stack could not be read, has no
  // non-native frame, or the hit lock was held by a writer.
  bool createFakeRequestKey();
  bool processFirstNonNativeFrame(Zor::Stack& stack);
  // The 64-bit hash of every readable frame's header and instruction index,
  // from the top: equal for two events at one place with one call path.
  // 0 when no frame could be read, -1 when the hit lock could not be taken.
  static int64_t createStackUniversalHash(const HitHandler::Wiring& wiring, Zor::Stack& stack);
  // The collector reset the key's snapshot statistics (poll reply).
  static void resetSnapshot(const Key::PRequestKeyV5& key);
  // The log-event header of the hit being encoded.
  bool createHeader();

  long long location() const { return location_; }

 private:
  std::string message_;
  RecordingEvent::PDiriLogLevel level_;
  Zor::Object& throwable_;
  long long location_ = -1;
  std::string provider_;
};
