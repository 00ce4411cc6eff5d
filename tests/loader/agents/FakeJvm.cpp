// Stands in for the JVM library of another JVM kind inside a plain test
// process: the loader recognises J9 and Zing by one symbol each.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_JVM_J9
FAKE_EXPORT void* JVM_GetPortLibrary() { return nullptr; }
#endif

#ifdef FAKE_JVM_ZING
FAKE_EXPORT int JVM_IsZingVM() { return 1; }
#endif

// Apple's own JVM library, which the agent's load-time check refuses.
#ifdef FAKE_JVM_APPLE
FAKE_EXPORT int JNI_CreateJavaVM_Impl() { return 0; }
#endif
