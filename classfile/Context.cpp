#include "classfile/Context.h"

#include "classfile/Class.h"

namespace RUD {

ConstPool& Context::pool() const {
  return klass->pool;
}

void Contextable::clearError() const {
  if (context) {
    context->error = false;
    context->message.clear();
  }
}

void Contextable::markError(bool ok, const std::string& message) const {
  if (ok || !context || context->error) {
    return;
  }
  context->error = true;
  context->message = message;
}

}  // namespace RUD
