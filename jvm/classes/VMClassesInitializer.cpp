#include "jvm/classes/VMClassesInitializer.h"

#include "jvm/Class.h"
#include "jvm/ContextState.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

#include <string>

namespace Zor {

unsigned char VMClassesInitializer::_initialized = 0;
std::mutex VMClassesInitializer::_initializationMutex;

namespace {

// The bindings of the order that exist so far; the JDK and agent class
// bindings join here in their places.
const std::vector<VMClassesInitializer::Row>& order() {
  static const std::vector<VMClassesInitializer::Row> rows;
  return rows;
}

}  // namespace

bool VMClassesInitializer::bindInOrder(Context* ctx, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    if (row.bound != nullptr && row.bound()) continue;
    if (!row.initialize(ctx)) {
      ApplicationServices::logger().error(std::string("Failed to initialize ") + row.name);
      return false;
    }
  }
  return true;
}

bool VMClassesInitializer::init(Context* ctx) {
  std::lock_guard<std::mutex> lock(_initializationMutex);
  if (_initialized != 0) return _initialized == 2;
  _initialized = 1;
  if (!bindInOrder(ctx, order())) return false;
  _initialized = 2;
  return true;
}

bool VMClassesInitializer::byteStringLayout(Context* ctx) {
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  if (jni == nullptr) return false;
  Class string(ctx, std::string("java/lang/String"), false);
  if (string == Null) return false;
  // Compact strings (JDK 9 on) keep a byte[] "value"; older JDKs a char[].
  jfieldID value = jni->GetFieldID(string.reference(), "value", "[B");
  if (jni->ExceptionCheck() == JNI_TRUE) jni->ExceptionClear();
  return value != nullptr;
}

}  // namespace Zor
