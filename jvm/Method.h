#pragma once

// Minimal method handle until the full one lands (lazy facts, bytecode,
// exception tables, storage, typed calls): a jmethodID with its name,
// descriptor and declaring class name.

#include "jvm/Context.h"

#include <string>

namespace ZizoDude {
class GrowablePointersArray;
}

namespace Zor {

class Method {
 public:
  Method(Context* ctx, jmethodID id) : ctx_(ctx), id_(id) {}

  Context* context() const { return ctx_; }
  jmethodID id() const { return id_; }
  std::string name() const;
  std::string signature() const;
  // The internal name of the declaring class; empty when unavailable.
  std::string declaringClassName() const;

  // Start-up step of the layer's tools; nothing to prepare yet.
  static bool initialize() { return true; }
  // The table of local-variable tables, made when experimental mode starts.
  static ZizoDude::GrowablePointersArray* localTables;

 private:
  Context* ctx_;
  jmethodID id_;
};

}  // namespace Zor
