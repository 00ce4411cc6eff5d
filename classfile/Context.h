#pragma once

#include <memory>
#include <string>
#include <vector>

#include "classfile/Arena.h"
#include "classfile/ClassBytesStream.h"

namespace RUD {

class Class;
class ConstPool;

// The one context of a class: its class, and the first error recorded while
// the class was read, edited or written.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void setClass(Class* c) { klass = c; }
  // Only meaningful on a context bound to a class.
  ConstPool& pool() const;

  Class* klass = nullptr;
  bool error = false;
  std::string message;
  // The memory of the class's element lists and codes: released with the
  // context, after everything in the class.
  Arena arena;

  // The draft buffer of this class's codes: a code's writer takes it, and
  // gives it back once the draft is copied into the code's own bytes, so
  // one buffer serves every rewritten code of the class.
  std::vector<unsigned char> spareBytes;

  // Streams for parsing and re-encoding attributes, reused: a stream per
  // attribute was a quarter of a rewrite's heap allocations. Nested uses (a
  // Code's tables while the Code is written) take the next one.
  ClassBytesStream& takeStream();
  void returnStream();

 private:
  // A class nests two streams at most in practice (a Code, then one of its
  // tables): the first ones live here, and only deeper nesting allocates.
  static constexpr size_t INLINE_STREAMS = 3;
  ClassBytesStream inlineStreams[INLINE_STREAMS];
  std::vector<std::unique_ptr<ClassBytesStream>> moreStreams;
  size_t streamsInUse = 0;
};

// One of a context's reused streams, empty, for as long as this lives; a
// stream of its own without a context.
class ScratchStream {
 public:
  ScratchStream(Context* c, size_t capacity);
  ~ScratchStream();
  ScratchStream(const ScratchStream&) = delete;
  ScratchStream& operator=(const ScratchStream&) = delete;

  ClassBytesStream& operator*() const { return *stream; }
  ClassBytesStream* operator->() const { return stream; }

 private:
  Context* context;
  std::unique_ptr<ClassBytesStream> own;
  ClassBytesStream* stream;
};

// Base of every model element: all elements of one class share its context.
class Contextable {
 public:
  explicit Contextable(Context* c) : context(c) {}
  virtual ~Contextable() = default;

  Class* klass() const { return context ? context->klass : nullptr; }
  bool hadError() const { return context && context->error; }
  std::string errorMessage() const { return context ? context->message : std::string(); }
  void clearError() const;
  // The first error of a class wins; later ones are dropped.
  void markError(bool ok, const std::string& message) const;

  Context* context;
};

}  // namespace RUD
