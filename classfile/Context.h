#pragma once

#include <string>

#include "classfile/Arena.h"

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
