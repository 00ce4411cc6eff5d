#include "hits/encoders/ThreadEncoder.h"

#include <string>

#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/StackEncoder.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/ApplicationServices.h"
#include "platform/Json.h"
#include "platform/MirvaneLogger.h"
#include "protocol/messages/HitV5.pb.h"

const char* const ThreadEncoder::UNKNOWN_THREAD_NAME = "Unknown";

bool ThreadEncoder::encode(Zor::Thread& thread, HitV5::PHitV5MetadataThread* metadata,
                           ObjectPoolEncoder& pool, Json& threadObject, HitBabushka& context) {
  context.diag() << "ThreadEncoder::encode called" << std::endl;
  Zor::Context* ctx = thread.context();
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  const bool pendingBefore = jni != nullptr && jni->ExceptionCheck();
  metadata->set_thread_id(static_cast<int32_t>(thread.id()));
  // Thread.getId runs Java code; nothing it raised may stay pending.
  if (jni != nullptr && !pendingBefore && jni->ExceptionCheck()) jni->ExceptionClear();
  if (!thread.hasName()) {
    ApplicationServices::logger().error("ThreadEncoder: Cannot acquire thread name");
    threadObject["thread_name"] = Json(UNKNOWN_THREAD_NAME);
  } else {
    threadObject["thread_name"] = Json(thread.name());
  }
  // Written null until the thread-local map encoder records them.
  threadObject["threadLocalMap"];
  threadObject["inheritableThreadLocalMap"];
  Zor::Stack& stack = thread.currentStack(MAX_FRAMES, 0);
  return StackEncoder::encode(stack, metadata->mutable_stack(), pool, threadObject["stack"], context);
}
