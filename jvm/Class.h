#pragma once

// Minimal class handle until the full typed class lands: a jclass with the
// ownership rules of the other handles, and its name. Everything else of the
// full class (cached properties, look-ups, storage views) comes with it.

#include "jvm/Handles.h"

#include <string>

namespace Zor {

class Class {
 public:
  Class(Context* ctx, jclass ref, bool own);
  Class(const Class& other);
  Class& operator=(const Class&) = delete;
  ~Class();

  bool operator==(const _::BaseNull&) const { return ref_ == nullptr; }
  bool operator!=(const _::BaseNull&) const { return ref_ != nullptr; }
  Context* context() const { return ctx_; }
  jclass reference() const { return ref_; }

  // The JVM's type signature ("Ljava/lang/String;"); empty when unavailable.
  std::string signature() const;
  // The internal name ("java/lang/String"); empty when unavailable.
  std::string name() const;
  // "java.lang.String" and "Ljava/lang/String;" both give "java/lang/String".
  static std::string toInternalName(const std::string& name);

  static Class invalid;

 private:
  Context* ctx_;
  jclass ref_;
  bool own_;
};

}  // namespace Zor
