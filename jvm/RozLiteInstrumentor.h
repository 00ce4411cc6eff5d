#pragma once

// The capture engine's class transformer, in the least form it has until
// the instrumentation engine lands: it changes no class. What it does for
// real is the hand-over to its Java side: configure binds the Java
// transformer class (package prefix + "/TT") and calls its "c" with a
// configuration builder, updateConfig calls "uc" with a new one, and
// vmInitDone raises the VM-init flag of the Java frame classes (LTF).

#include "jvm/Context.h"

#include <jni.h>

#include <string>

namespace RUD {
class Class;
}

namespace Zor {

class Class;
class ClassBytes;
class Loader;

class RozLiteInstrumentor {
 public:
  static RozLiteInstrumentor* instance();

  // True when the Java transformer accepted the configuration (its first
  // static boolean reads true afterwards).
  bool configure(Context* ctx);
  // False, without a call, when "uc" was not bound by configure.
  bool updateConfig(Context* ctx);
  void classPrepared(Class& cls) {}
  void transform(Loader& loader, const std::string& className, Class& cls, ClassBytes& bytes) {}
  void vmInitDone(Context* ctx);

  // Appends the six forwarders that classes rewritten before VM init call
  // in place of the agent's hook classes (see HookNames.h) to the model of
  // java/lang/Thread, after all of its own methods; any other class is left
  // alone. Defined with the instrumentation engine, which owns the use of
  // the class-file library (this layer may not include it).
  static void addThreadMethods(RUD::Class& thread);

  // The first static field of type boolean that cls declares; null when
  // there is none or JVMTI cannot list the fields.
  static jfieldID firstStaticBooleanField(Context* ctx, jclass cls);

 private:
  Class* transformer_ = nullptr;
  jmethodID configureMethod_ = nullptr;
  jmethodID updateMethod_ = nullptr;
};

}  // namespace Zor
