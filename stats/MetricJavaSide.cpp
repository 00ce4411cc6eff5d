#include "stats/MetricJavaSide.h"

#include <jni.h>

#include <cstdarg>

#include "jvm/Array.h"
#include "jvm/ContextState.h"
#include "jvm/EntryGuard.h"
#include "jvm/Jni.h"
#include "jvm/Thread.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/JdkClasses.h"
#include "stats/MetricManager.h"

namespace {

namespace C = Zor::Classes;
using MH = C::MetricHandler;

// A call into MH may be made: the binding is there and the thread has no
// pending exception or JVM error (one found ends the operation unmade).
bool callable(Zor::Context* ctx) {
  return MH::_initialized && ctx != nullptr && ctx->jni() != nullptr && !Zor::ContextState::clearError(ctx);
}

// Runs one call into MH with the thread's pRET$ set, so that the Java
// side's own code is never reported back to the agent. False when the call
// left an exception (cleared here).
template <class Call>
bool callMH(Zor::Context* ctx, Call&& call) {
  Zor::Thread current(ctx);
  if (Zor::ContextState::clearError(ctx)) return false;
  C::ScopedRTSupExPrevention mark(current);
  call();
  return !Zor::ContextState::clearError(ctx);
}

template <class Method>
Method& mh(MH::MethodIndex index) {
  return *static_cast<Method*>(MH::methods[index]);
}

jobject callObject(Zor::Context* ctx, MH::MethodIndex index, ...) {
  va_list args;
  va_start(args, index);
  jobject result = mh<Zor::StaticObjectMethod>(index).exec(ctx, args);
  va_end(args);
  return result;
}

// MH.db(address): a direct buffer over a native metric array, for the Java
// side's writes. Registered on MH rather than exported, so the loader's
// list of forwarded natives stays as it is. Only arrays the registry
// allocated are wrapped, with their own length: the address comes from
// Java code and is never trusted on its own.
jobject JNICALL metricArrayBuffer(JNIEnv* env, jclass, jlong address) {
  return Zor::guardedEntry("MetricJni_buffer", jobject(nullptr), [&]() -> jobject {
    const int64_t slots = MetricManager::nativeArraySlots(address);
    if (slots <= 0) return nullptr;
    return Zor::Jni::newDirectBuffer(env, reinterpret_cast<void*>(static_cast<intptr_t>(address)), slots * 8);
  });
}

}  // namespace

bool MetricJavaSide::bound() const {
  return MH::_initialized;
}

int32_t MetricJavaSide::createHeapArray(Zor::Context* ctx, int32_t length) {
  if (!callable(ctx)) return -1;
  jint index = -1;
  if (!callMH(ctx, [&] {
        index = mh<Zor::StaticIntMethod>(MH::kCreateHeapArray)(ctx, static_cast<jint>(length));
      }))
    return -1;
  return index;
}

int32_t MetricJavaSide::registerNativeArray(Zor::Context* ctx, int64_t* address) {
  if (!callable(ctx)) return -1;
  jint index = -1;
  const jlong word = static_cast<jlong>(reinterpret_cast<intptr_t>(address));
  if (!callMH(ctx, [&] { index = mh<Zor::StaticIntMethod>(MH::kRegisterNativeArray)(ctx, word); })) return -1;
  return index;
}

int64_t MetricJavaSide::nativeArrayAddress(Zor::Context* ctx, int32_t index) {
  if (!callable(ctx)) return 0;
  jlong address = 0;
  if (!callMH(ctx, [&] {
        address = mh<Zor::StaticLongMethod>(MH::kNativeArrayAddress)(ctx, static_cast<jint>(index));
      }))
    return 0;
  return address;
}

int32_t MetricJavaSide::copyHeapArray(Zor::Context* ctx, int32_t index, bool reset, int32_t headerSize,
                                      int64_t resetValue, int64_t* buffer, int32_t capacity) {
  if (!callable(ctx)) return -1;
  jobject array = nullptr;
  if (!callMH(ctx, [&] {
        array = callObject(ctx, MH::kCopyHeapArray, static_cast<jint>(index),
                           static_cast<jboolean>(reset ? JNI_TRUE : JNI_FALSE), static_cast<jint>(headerSize),
                           static_cast<jlong>(resetValue));
      })) {
    if (array != nullptr) Zor::ContextUtil::release(ctx, array);
    return -1;
  }
  Zor::Array<Zor::Long> values(Zor::Returnable<Zor::Object>(ctx, array), false);
  if (values == Zor::Null) return -1;
  const int32_t length = values.size();
  if (length <= capacity && !values.copyTo(reinterpret_cast<jlong*>(buffer), length)) return -1;
  return length;
}

void MetricJavaSide::initHeapMetrics(Zor::Context* ctx) {
  if (!callable(ctx)) return;
  callMH(ctx, [&] { mh<Zor::StaticVoidMethod>(MH::kInitHeapMetrics)(ctx); });
}

bool MetricJavaSide::registerBufferNative(Zor::Context* ctx) {
  if (!callable(ctx) || MH::type == nullptr) return false;
  JNINativeMethod method{const_cast<char*>("db"), const_cast<char*>("(J)Ljava/nio/ByteBuffer;"),
                         reinterpret_cast<void*>(&metricArrayBuffer)};
  const bool ok = Zor::Jni::registerNatives(ctx->jni(), MH::type->reference(), &method, 1) == JNI_OK;
  Zor::ContextState::clearError(ctx);
  return ok;
}
