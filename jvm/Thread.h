#pragma once

// Minimal Java thread handle until the full one lands (agent fields, stacks,
// ids, the pending-change wait): a jthread with its name.

#include "jvm/Handles.h"

#include <string>

namespace Zor {

class Thread {
 public:
  Thread(Context* ctx, jthread ref, bool own) : ctx_(ctx), ref_(ref), own_(own) {}
  // The calling thread (java.lang.Thread.currentThread()).
  explicit Thread(Context* ctx);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  Context* context() const { return ctx_; }
  jthread reference() const { return ref_; }

  // The Java name; empty when it cannot be read (pending exception cleared).
  std::string name() const;
  // Sets the Java name (java.lang.Thread.setName); false on failure.
  bool setName(const std::string& name);
  // The reason the thread's fixed frame list was found corrupt; 0 for none.
  int corruptStateReason() const { return 0; }

  static bool initialize(Context* ctx) { return true; }
  static void waitForPendingChanges() {}

 private:
  Context* ctx_;
  jthread ref_;
  bool own_;
};

}  // namespace Zor
