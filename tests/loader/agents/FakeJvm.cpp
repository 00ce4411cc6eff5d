// Stands in for the JVM library inside a plain test process: the loader
// recognises HotSpot, J9 and Zing by one symbol each.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_JVM_HOTSPOT
extern "C" {
__attribute__((visibility("default"))) void* gHotSpotVMStructs = nullptr;
}
#endif

#ifdef FAKE_JVM_J9
FAKE_EXPORT void* JVM_GetPortLibrary() {
  return nullptr;
}
#endif

// J9's symbol defined but not exported: only the file's symbol table has it.
#ifdef FAKE_JVM_J9_HIDDEN
extern "C" __attribute__((visibility("hidden"), used)) void* JVM_GetPortLibrary() {
  return nullptr;
}
#endif

// Zing's symbol exported by a library this one depends on, not by this one.
#ifdef FAKE_JVM_ZING_IN_DEPENDENCY
extern "C" int JVM_IsZingVM();
FAKE_EXPORT int fakeJvmAsksItsDependency() {
  return JVM_IsZingVM();
}
#endif

#ifdef FAKE_JVM_ZING
FAKE_EXPORT int JVM_IsZingVM() {
  return 1;
}
#endif

// Apple's own JVM library, which the agent's load-time check refuses.
#ifdef FAKE_JVM_APPLE
FAKE_EXPORT int JNI_CreateJavaVM_Impl() {
  return 0;
}
#endif
