#include "jvm/RozLiteInstrumentor.h"

#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/VMInstance.h"

#include <cstring>

namespace Zor {

namespace {

constexpr const char* kBuilderCall = "(Lcom/dunmere/lorvik/agent/a/zor/TC$B;)V";
constexpr const char* kVmInitFlagClass = "com/dunmere/lorvik/agent/a/zor/f/v2/LTF";

jmethodID staticMethod(Context* ctx, jclass cls, const char* name) {
  jmethodID id = ctx->jni()->GetStaticMethodID(cls, name, kBuilderCall);
  if (ctx->jni()->ExceptionCheck() == JNI_TRUE) ctx->jni()->ExceptionClear();
  return id;
}

// Hands a new builder to one of the transformer's static methods.
void callWithBuilder(Context* ctx, jclass cls, jmethodID method) {
  Object builder(VM::Instance::inst()->config()->buildVMConfig(ctx));
  ctx->jni()->CallStaticVoidMethod(cls, method, builder.reference());
  if (ctx->jni()->ExceptionCheck() == JNI_TRUE) ctx->jni()->ExceptionClear();
}

}  // namespace

RozLiteInstrumentor* RozLiteInstrumentor::instance() {
  // Never destroyed: JVM threads may still load classes while the process exits.
  static RozLiteInstrumentor* transformer = new RozLiteInstrumentor();
  return transformer;
}

jfieldID RozLiteInstrumentor::firstStaticBooleanField(Context* ctx, jclass cls) {
  jvmtiEnv* jvmti = ctx != nullptr ? ctx->jvmti() : nullptr;
  if (jvmti == nullptr || cls == nullptr) return nullptr;
  jint count = 0;
  JvmtiMemory<jfieldID> ids;
  if (jvmti->GetClassFields(cls, &count, ids.out(jvmti)) != JVMTI_ERROR_NONE) return nullptr;
  jfieldID found = nullptr;
  for (jint i = 0; i < count && found == nullptr; ++i) {
    jint modifiers = 0;
    JvmtiString name;
    JvmtiString sig;
    if (jvmti->GetFieldModifiers(cls, ids[i], &modifiers) != JVMTI_ERROR_NONE) continue;
    if (jvmti->GetFieldName(cls, ids[i], name.out(jvmti), sig.out(jvmti), nullptr) != JVMTI_ERROR_NONE)
      continue;
    if ((modifiers & 0x0008) != 0 && sig && std::strcmp(sig.get(), "Z") == 0) found = ids[i];
  }
  return found;
}

bool RozLiteInstrumentor::configure(Context* ctx) {
  VM::Instance* vm = VM::Instance::inst();
  if (ctx == nullptr || ctx->jni() == nullptr) return false;
  if (transformer_ == nullptr) {
    transformer_ = new Class(ctx, vm->config()->packagePrefix() + "/TT", true);
    transformer_->revokeContext();
  }
  jclass cls = transformer_->reference();
  if (cls != nullptr) {
    configureMethod_ = staticMethod(ctx, cls, "c");
    updateMethod_ = staticMethod(ctx, cls, "uc");
  }
  bool accepted = false;
  jfieldID acceptedField = firstStaticBooleanField(ctx, cls);
  if (configureMethod_ != nullptr && acceptedField != nullptr) {
    callWithBuilder(ctx, cls, configureMethod_);
    accepted = ctx->jni()->GetStaticBooleanField(cls, acceptedField) == JNI_TRUE;
  }
  ContextState::clearError(ctx);
  if (!accepted) vm->zorError("Failed to configure transformer", false);
  return accepted;
}

bool RozLiteInstrumentor::updateConfig(Context* ctx) {
  if (updateMethod_ == nullptr || ctx == nullptr || ctx->jni() == nullptr) return false;
  callWithBuilder(ctx, transformer_->reference(), updateMethod_);
  return true;
}

void RozLiteInstrumentor::vmInitDone(Context* ctx) {
  VM::Instance* vm = VM::Instance::inst();
  if (ctx == nullptr || ctx->jni() == nullptr) return;
  Class flagClass(ctx, std::string(kVmInitFlagClass), false);
  jfieldID flag = firstStaticBooleanField(ctx, flagClass.reference());
  if (flag == nullptr) {
    ContextState::clearError(ctx);
    vm->zorError("Failed to initialize java.lang.Thread.ie$ field. Instrumentation process was stopped",
                 false);
    return;
  }
  ctx->jni()->SetStaticBooleanField(flagClass.reference(), flag, JNI_TRUE);
  vm->zorInfo("VMInit Retransform: Started.", false);
  // No class waits for retransformation until the class-load pipeline exists.
  vm->zorInfo("VMInit Retransform: Finished. Transformed [0] classes.", false);
}

}  // namespace Zor
