#pragma once

// Minimal capture-engine class transformer until the instrumentation engine
// lands: it changes no class, and configuring it succeeds without reaching
// the Java side ("uc" is never bound, so updateConfig reports false).

#include "jvm/Context.h"

#include <string>

namespace Zor {

class Class;
class ClassBytes;
class Loader;

class RozLiteInstrumentor {
 public:
  static RozLiteInstrumentor* instance();

  bool configure(Context* ctx) { return true; }
  bool updateConfig(Context* ctx) { return false; }
  void classPrepared(Class& cls) {}
  void transform(Loader& loader, const std::string& className, Class& cls, ClassBytes& bytes) {}
  void vmInitDone(Context* ctx) {}
};

}  // namespace Zor
