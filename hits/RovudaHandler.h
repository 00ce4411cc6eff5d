#pragma once

#include <cstdint>
#include <string>

#include "hits/HitHandler.h"

namespace Zor {
class ObjectArray;
class Thread;
}  // namespace Zor
class DiagLogger;

// The hit handler of custom events that the application raises through the
// agent's Java side (AH.iH): a framework id, a client id, an event name, a
// message, a force flag and optional extra context objects. Its request key
// (type 11) tells events apart by framework id and event name, not by
// message; a forced event is recorded whatever the key's daily snapshot
// budget says.
class RovudaHandler : public HitHandler {
 public:
  // extraContext: the Java array, or a handle holding no array; it becomes
  // the snapshot's event object. It, the thread and the trace must outlive
  // the handler.
  RovudaHandler(const HitHandler::Wiring& wiring, Zor::Thread& thread, const std::string& frameworkId,
                const std::string& clientId, const std::string& eventName, const std::string& message,
                bool forceSnapshot, Zor::ObjectArray& extraContext, DiagLogger& trace);
  ~RovudaHandler() override;

  bool shouldHandleHit(bool allowed) override;
  bool initRequestKey() override;
  bool doWork() override;

  // The event hash: the universal hash of framework id + ";" + event name.
  int64_t createRovudaHash();
  bool createHeader();

 private:
  std::string frameworkId_;
  std::string clientId_;
  std::string eventName_;
  std::string message_;
  bool forceSnapshot_;
  Zor::ObjectArray& extraContext_;
};
