#pragma once

// Minimal class-loader handle until the full one lands (with its id): a
// loader reference that the handle may own; the bootstrap loader is null.

#include "jvm/Handles.h"

namespace Zor {

class Loader {
 public:
  Loader(Context* ctx, jobject ref, bool own) : ctx_(ctx), ref_(ref), own_(own) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() {
    if (own_ && ref_ != nullptr) ContextUtil::release(ctx_, ref_);
  }
  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  Context* context() const { return ctx_; }
  jobject reference() const { return ref_; }

 private:
  Context* ctx_;
  jobject ref_;
  bool own_;
};

}  // namespace Zor
