#include "hits/encoders/HitEncoder.h"

#include <memory>
#include <string>
#include <utility>

#include "config/hits/HitErrorMonitor.h"
#include "hits/HitV5Details.h"
#include "hits/encoders/CartMonitor.h"
#include "hits/encoders/FlagFrameHandlerV5.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/ObjectPoolEncoder.h"
#include "hits/encoders/StringPoolEncoder.h"
#include "hits/encoders/ThreadEncoder.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/ApplicationServices.h"
#include "platform/Json.h"
#include "platform/MirvaneLogger.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

// Written at start-up (and by tests) before hits run; read by every hit.
HitEncoder::ThreadStep& threadStep() {
  static HitEncoder::ThreadStep step;
  return step;
}
HitEncoder::StringPoolRedaction& stringPoolRedaction() {
  static HitEncoder::StringPoolRedaction redaction;
  return redaction;
}

// A deep copy (a Json copy would move the value out of the document).
Json copyOf(const Json& value) {
  switch (value.kind()) {
    case Json::OBJECT: {
      Json out;
      out.initObject();
      for (const auto& member : *value.object()) out[member.first] = copyOf(member.second);
      return out;
    }
    case Json::ARRAY: {
      Json out;
      out.initArray();
      for (const Json& element : *value.array()) out.add(copyOf(element));
      return out;
    }
    case Json::STRING:
      return Json(*value.string());
    case Json::DOUBLE:
      return Json(value.asDouble());
    case Json::INT64:
      return Json(value.asInt64());
    case Json::UINT64:
      return Json(value.asUint64());
    case Json::BOOLEAN:
      return Json(value.asBool());
    default:
      return Json();
  }
}

const std::string kTesterFrame(52, '-');

}  // namespace

void HitEncoder::installRedaction(StringPoolRedaction redaction) {
  stringPoolRedaction() = std::move(redaction);
}

void HitEncoder::replaceThreadStep(ThreadStep step) {
  threadStep() = std::move(step);
}

const char* HitEncoder::extraDataMember(Key::PV5EventType eventType) {
  switch (eventType) {
    case Key::ET_EXCEPTION:
      return "exception";
    case Key::ET_DIRI:
      return "throwable";
    case Key::ET_ROVUDA:
      return "extra_context";
    default:
      return nullptr;
  }
}

bool HitEncoder::encode(Zor::Thread& thread, FlagFrameHandlerV5* frameHandler, Key::PV5EventType eventType,
                        Zor::Object& extraDataObject, HitV5Details& details, const EncoderSettings& settings,
                        RecordingStateManager* recording) {
  MirvaneLogger& log = ApplicationServices::logger();
  Json& root = *details.document();
  HitV5::PHitV5& hit = *details.hit();
  Json& threads = root["threads"];
  hit.set_event_type(eventType);
  hit.mutable_public_metadata()->set_hit_version(1);

  // Declared in this order so that they end in the reverse one: pool,
  // diagnostics (which hands its text to the verbose log), errors, cart.
  CartMonitor cart;
  HitErrorMonitor errors(hit.mutable_error_list());
  DiagLogger diag;
  HitBabushka context(&details, &cart, frameHandler, &errors, &diag, settings, recording);
  // The hit handlers are their own abort handlers: the walk below checks
  // their time budget as it goes.
  context.setAbortHandler(dynamic_cast<AbortHandler*>(frameHandler));
  diag << "HitEncoder - recording event of type " << static_cast<int>(eventType) << std::endl;
  ObjectPoolEncoder pool(context);

  Json& extraData = root["extraData"];
  const bool testMode = settings.testMode;
  const char* member = extraDataMember(eventType);
  if (!testMode && member != nullptr && extraDataObject != Zor::Null) {
    if (!pool.encode(extraDataObject, extraData[member])) {
      const std::string text =
          "HitEncoder: Cannot encode extraDataObject for event of type " + Key::PV5EventType_Name(eventType);
      log.error(text);
      errors.reportError(text);
    }
  }

  HitV5::PHitV5MetadataThreadList* threadList = hit.mutable_public_metadata()->mutable_thread_list();
  // The handler adds the thread before encoding; one is made here when it
  // did not, rather than reading an element that is not there.
  HitV5::PHitV5MetadataThread* metadataThread =
      threadList->threads_size() > 0 ? threadList->mutable_threads(0) : threadList->add_threads();
  Json& threadObject = threads.add();
  const ThreadStep& step = threadStep();
  const bool encoded = step ? step(thread, metadataThread, pool, threadObject, context)
                            : ThreadEncoder::encode(thread, metadataThread, pool, threadObject, context);
  if (context.wasAborted()) {
    // The handler logged why; the part-made snapshot is dropped.
    diag << "HitEncoder - aborted" << std::endl;
    return false;
  }
  if (encoded) {
    pool.finalize(root);
    if (testMode) logForTester(thread, root);
    diag << "HitEncoder - successfully done" << std::endl;
  } else {
    log.error("Error occured while encoding thread. Hit will not be encoded");
  }
  return encoded;
}

// The tester reads the document from the agent log. It is written as it
// will leave the process, after the data redaction, and not at all when no
// redaction is installed: the log is kept longer and read by more people
// than the hits.
void HitEncoder::logForTester(Zor::Thread& thread, Json& root) {
  const StringPoolRedaction& redact = stringPoolRedaction();
  if (!redact) return;
  Json shown = copyOf(root);
  const auto* members = shown.object();
  if (members != nullptr && members->count(StringPoolEncoder::STRING_POOL_NAME) != 0)
    redact(shown[StringPoolEncoder::STRING_POOL_NAME]);

  std::string method;
  Zor::Stack stack(thread.context(), thread, 500, 0);
  if (stack.size() > 0) {
    std::unique_ptr<Zor::StackFrame> top = stack.frame(0);
    const char* name = top ? top->method().name() : nullptr;
    if (name != nullptr) method = name;
  }
  MirvaneLogger& log = ApplicationServices::logger();
  log.information(kTesterFrame);
  log.information("printing HitV5 json result for tester " + method + " - " + shown.serialize());
  log.information(kTesterFrame);
}
