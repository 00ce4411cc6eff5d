#pragma once

// For test agents: code in named modules (the JDK's own classes, rewritten
// with calls into classes on the boot class path's append segment) may call
// those classes only once each module reads the boot loader's unnamed
// module. Call at VM init with a class of that module.

#include <jni.h>
#include <jvmti.h>

#include <string>

// Empty on success, else what failed.
inline std::string addReadsOfModuleOf(jvmtiEnv* jvmti, JNIEnv* jni, const char* className) {
  jclass cls = jni->FindClass(className);
  if (cls == nullptr) {
    jni->ExceptionClear();
    return std::string("no ") + className + " on the boot class path";
  }
  jobject target = jni->GetModule(cls);
  jint count = 0;
  jobject* modules = nullptr;
  if (target == nullptr || jvmti->GetAllModules(&count, &modules) != JVMTI_ERROR_NONE) {
    return "cannot list the modules";
  }
  std::string error;
  for (jint i = 0; i < count; ++i) {
    if (jvmti->AddModuleReads(modules[i], target) != JVMTI_ERROR_NONE) error = "AddModuleReads failed";
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(modules));
  return error;
}
