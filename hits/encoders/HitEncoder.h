#pragma once

#include <functional>

#include "hits/encoders/EncoderSettings.h"
#include "protocol/messages/Key.pb.h"

namespace HitV5 {
class PHitV5MetadataThread;
}
namespace Zor {
class Object;
class Thread;
}  // namespace Zor
class FlagFrameHandlerV5;
class HitBabushka;
class HitV5Details;
class Json;
class ObjectPoolEncoder;
class RecordingStateManager;

// Turns one hit into its snapshot document and the thread and frame
// metadata of its message. Each hit handler builds one on its stack and
// calls encode() once, on the hit's own thread, while it holds the hit lock
// as a reader; everything the call creates (budget, error monitor,
// diagnostics, object pool) ends with it.
class HitEncoder {
 public:
  // The thread step (ThreadEncoder::encode unless a test replaced it).
  using ThreadStep = std::function<bool(Zor::Thread&, HitV5::PHitV5MetadataThread*, ObjectPoolEncoder&, Json&,
                                        HitBabushka&)>;
  // The data redaction in force, applied to the string pool of test mode's
  // copy of the document.
  using StringPoolRedaction = std::function<void(Json& stringPool)>;

  // True when the thread was encoded (the pools are then written). settings
  // and recording go to the encoders with the hit's context (HitBabushka).
  bool encode(Zor::Thread& thread, FlagFrameHandlerV5* frameHandler, Key::PV5EventType eventType,
              Zor::Object& extraDataObject, HitV5Details& details,
              const EncoderSettings& settings = EncoderSettings::defaults(),
              RecordingStateManager* recording = nullptr);

  // The document member of the event's object: "exception", "throwable",
  // "extra_context"; null for events without one.
  static const char* extraDataMember(Key::PV5EventType eventType);

  // Set at start-up by the agent's wiring, before any hit. Without it test
  // mode writes no document to the log: the log must never show a captured
  // text that the redaction would have masked.
  static void installRedaction(StringPoolRedaction redaction);
  // Tests: a thread step of their own; an empty one restores the real step.
  static void replaceThreadStep(ThreadStep step);

 private:
  void logForTester(Zor::Thread& thread, Json& root);
};
