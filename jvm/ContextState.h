#pragma once

#include "jvm/Handles.h"

namespace Zor {

// Whether the last call through a context failed, and the layer's code for it.
class ContextState {
 public:
  // A Java exception is pending, or the last JVMTI call failed.
  static bool hadError(Context* ctx);
  // Clears both kinds of error; true when either was present. Callers give
  // up when it returns true, and the context is clean for the next call.
  static bool clearError(Context* ctx);
  static int getErrorCode(Context* ctx);
  // The pending exception as an owned reference, or an empty one.
  static Returnable<Object> getExceptionObject(Context* ctx);
  static bool isValid(Context* ctx) { return ctx != nullptr && ctx->jni() != nullptr; }
};

}  // namespace Zor
