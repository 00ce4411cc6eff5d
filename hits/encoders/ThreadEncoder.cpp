#include "hits/encoders/ThreadEncoder.h"

#include <string>

#include "jvm/Thread.h"
#include "platform/Json.h"

const char* const ThreadEncoder::UNKNOWN_THREAD_NAME = "Unknown";

bool ThreadEncoder::encode(Zor::Thread& thread, HitV5::PHitV5MetadataThread*, ObjectPoolEncoder&,
                           Json& threadObject, HitBabushka&) {
  const std::string name = thread.name();
  threadObject["thread_name"] = Json(name.empty() ? std::string(UNKNOWN_THREAD_NAME) : name);
  threadObject["stack"]["frames"];
  return true;
}
