#pragma once

#include <string>

#include "instrumentation/ClassCache.h"

namespace Zor {
class Class;
class ClassBytes;
}  // namespace Zor

// Answers once per class whether its bytes hold method parameter
// annotations (type 0) or invokedynamic (type 1), caching the answer in the
// class cache's state word (bits 20-23). The detection runs in the agent's
// Java side; a failed detection counts as present.
class BytecodeInspector {
 public:
  enum Type { ParamAnnotations = 0, InvokeDynamic = 1 };
  // The detection; replaceable for tests of the caching.
  using Detector = bool (*)(Zor::ClassBytes& bytes, int type);

  virtual ~BytecodeInspector() = default;

  bool hasMethodParamAnnotations(Zor::Class& cls, ClassCache& cache, Zor::ClassBytes& bytes);
  bool hasInvokeDynamic(Zor::Class& cls, ClassCache& cache, Zor::ClassBytes& bytes);
  static bool detect(Zor::ClassBytes& bytes, int type);

  static void setDetector(Detector detector) { detector_ = detector != nullptr ? detector : &detect; }

 private:
  static Detector detector_;
};
