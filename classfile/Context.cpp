/*
 * Lends out a class's reused streams in stack order and keeps the first error recorded for it,
 * with ScratchStream pairing each take with its return.
 */
#include "classfile/Context.h"

#include "classfile/Class.h"

namespace RUD {

ConstPool& Context::pool() const {
  return klass->pool;
}

ClassBytesStream& Context::takeStream() {
  const size_t i = streamsInUse++;
  if (i < INLINE_STREAMS) {
    inlineStreams[i].reset();
    return inlineStreams[i];
  }
  // With three inline streams, i = 3 maps to moreStreams[0]. The vector holds pointers, so growing
  // it leaves streams already handed out where they are.
  if (i - INLINE_STREAMS == moreStreams.size()) {
    moreStreams.emplace_back(new ClassBytesStream());
  }
  ClassBytesStream& s = *moreStreams[i - INLINE_STREAMS];
  s.reset();
  return s;
}

void Context::returnStream() {
  --streamsInUse;
}

ScratchStream::ScratchStream(Context* c, size_t capacity) : context(c) {
  if (c != nullptr) {
    stream = &c->takeStream();
  } else {
    own.reset(new ClassBytesStream());
    stream = own.get();
  }
  stream->bytes.reserve(capacity);
}

ScratchStream::~ScratchStream() {
  if (context != nullptr) {
    context->returnStream();
  }
}

void Contextable::clearError() const {
  if (context) {
    context->error = false;
    context->message.clear();
  }
}

void Contextable::markError(bool ok, const std::string& message) const {
  // Keeping the earlier error preserves its message until clearError.
  if (ok || !context || context->error) {
    return;
  }
  context->error = true;
  context->message = message;
}

}  // namespace RUD
