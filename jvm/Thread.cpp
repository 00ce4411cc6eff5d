#include "jvm/Thread.h"

namespace Zor {

namespace {

bool failed(JNIEnv* jni) {
  if (jni->ExceptionCheck() != JNI_TRUE) return false;
  jni->ExceptionClear();
  return true;
}

}  // namespace

Thread::Thread(Context* ctx) : ctx_(ctx), ref_(nullptr), own_(true) {
  JNIEnv* jni = ctx != nullptr ? ctx->jni() : nullptr;
  if (jni == nullptr) return;
  jclass cls = jni->FindClass("java/lang/Thread");
  if (cls == nullptr || failed(jni)) return;
  jmethodID current = jni->GetStaticMethodID(cls, "currentThread", "()Ljava/lang/Thread;");
  if (current != nullptr && !failed(jni)) {
    ref_ = static_cast<jthread>(jni->CallStaticObjectMethod(cls, current));
    if (failed(jni)) ref_ = nullptr;
  } else {
    failed(jni);
  }
  jni->DeleteLocalRef(cls);
}

Thread::~Thread() {
  if (own_ && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

std::string Thread::name() const {
  JNIEnv* jni = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (jni == nullptr || ref_ == nullptr) return std::string();
  jclass cls = jni->GetObjectClass(ref_);
  if (cls == nullptr || failed(jni)) return std::string();
  std::string result;
  jmethodID getName = jni->GetMethodID(cls, "getName", "()Ljava/lang/String;");
  if (getName != nullptr && !failed(jni)) {
    auto text = static_cast<jstring>(jni->CallObjectMethod(ref_, getName));
    if (!failed(jni) && text != nullptr) {
      const char* chars = jni->GetStringUTFChars(text, nullptr);
      if (chars != nullptr) {
        result = chars;
        jni->ReleaseStringUTFChars(text, chars);
      } else {
        failed(jni);
      }
    }
    if (text != nullptr) jni->DeleteLocalRef(text);
  } else {
    failed(jni);
  }
  jni->DeleteLocalRef(cls);
  return result;
}

bool Thread::setName(const std::string& name) {
  JNIEnv* jni = ctx_ != nullptr ? ctx_->jni() : nullptr;
  if (jni == nullptr || ref_ == nullptr) return false;
  jclass cls = jni->GetObjectClass(ref_);
  if (cls == nullptr || failed(jni)) return false;
  bool ok = false;
  jmethodID setName = jni->GetMethodID(cls, "setName", "(Ljava/lang/String;)V");
  if (setName != nullptr && !failed(jni)) {
    jstring text = jni->NewStringUTF(name.c_str());
    if (text != nullptr && !failed(jni)) {
      jni->CallVoidMethod(ref_, setName, text);
      ok = !failed(jni);
      jni->DeleteLocalRef(text);
    } else {
      failed(jni);
    }
  } else {
    failed(jni);
  }
  jni->DeleteLocalRef(cls);
  return ok;
}

}  // namespace Zor
