#pragma once

#include <string>

namespace Zor {
class Class;
class ClassBytes;
class Loader;
}  // namespace Zor
class ScopedInstrumentation;

// A feature that may rewrite a class at retransformation and that takes
// prepared classes into its pending-class bookkeeping. The features are
// installed into the class-load manager by their own subsystems; an empty
// slot does nothing.
class ClassInstrumenter {
 public:
  virtual ~ClassInstrumenter() = default;
  // Replaces the bytes in `bytes` when the class is this feature's business.
  virtual void instrumentClass(Zor::Loader& loader, Zor::Class& cls, const std::string& name,
                               Zor::ClassBytes& bytes, ScopedInstrumentation& scope) = 0;
  virtual void putPendingClass(Zor::Class& cls) {}
};
