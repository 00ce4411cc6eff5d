#include "jvm/Method.h"

#include "jvm/Class.h"

namespace Zor {

ZizoDude::GrowablePointersArray* Method::localTables = nullptr;

namespace {

std::string takeJvmtiString(jvmtiEnv* jvmti, char* text) {
  if (text == nullptr) return std::string();
  std::string result(text);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
  return result;
}

}  // namespace

std::string Method::name() const {
  if (ctx_ == nullptr || ctx_->jvmti() == nullptr || id_ == nullptr) return std::string();
  char* name = nullptr;
  jvmtiError err = ctx_->jvmti()->GetMethodName(id_, &name, nullptr, nullptr);
  ctx_->setErrorCode(err);
  return err == JVMTI_ERROR_NONE ? takeJvmtiString(ctx_->jvmti(), name) : std::string();
}

std::string Method::signature() const {
  if (ctx_ == nullptr || ctx_->jvmti() == nullptr || id_ == nullptr) return std::string();
  char* sig = nullptr;
  jvmtiError err = ctx_->jvmti()->GetMethodName(id_, nullptr, &sig, nullptr);
  ctx_->setErrorCode(err);
  return err == JVMTI_ERROR_NONE ? takeJvmtiString(ctx_->jvmti(), sig) : std::string();
}

std::string Method::declaringClassName() const {
  if (ctx_ == nullptr || ctx_->jvmti() == nullptr || id_ == nullptr) return std::string();
  jclass cls = nullptr;
  jvmtiError err = ctx_->jvmti()->GetMethodDeclaringClass(id_, &cls);
  ctx_->setErrorCode(err);
  if (err != JVMTI_ERROR_NONE || cls == nullptr) return std::string();
  // JVMTI hands out a local reference here only when the thread has a JNI
  // environment (compiled-method events come without one).
  Class owner(ctx_, cls, ctx_->jni() != nullptr);
  return owner.name();
}

}  // namespace Zor
