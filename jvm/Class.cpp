#include "jvm/Class.h"

namespace Zor {

Class Class::invalid{nullptr, nullptr, false};

Class::Class(Context* ctx, jclass ref, bool own) : ctx_(ctx), ref_(ref), own_(own) {}

Class::Class(const Class& other)
    : ctx_(other.ctx_), ref_(static_cast<jclass>(ContextUtil::addRef(other.ctx_, other.ref_))), own_(true) {}

Class::~Class() {
  if (own_ && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
}

std::string Class::signature() const {
  if (ref_ == nullptr || ctx_ == nullptr || ctx_->jvmti() == nullptr) return std::string();
  char* sig = nullptr;
  jvmtiError err = ctx_->jvmti()->GetClassSignature(ref_, &sig, nullptr);
  ctx_->setErrorCode(err);
  if (err != JVMTI_ERROR_NONE || sig == nullptr) return std::string();
  std::string result(sig);
  ctx_->jvmti()->Deallocate(reinterpret_cast<unsigned char*>(sig));
  return result;
}

std::string Class::name() const { return toInternalName(signature()); }

std::string Class::toInternalName(const std::string& name) {
  std::string result = name;
  if (result.size() >= 2 && result.front() == 'L' && result.back() == ';') {
    result = result.substr(1, result.size() - 2);
  }
  for (char& c : result) {
    if (c == '.') c = '/';
  }
  return result;
}

}  // namespace Zor
