#pragma once

// Test classes in class loaders of their own (ostrel.test.IsolatedLoader),
// for the live tests of what happens when a class unloads: nothing but the
// returned local reference keeps the loader.

#include <jni.h>

namespace jvmtest {

// Loads and links class `name` ("ostrel.test.Unloadable") in a new loader.
jclass loadIsolated(const char* name);
// The same without linking it: the class is loaded but not prepared yet.
jclass loadIsolatedUnlinked(const char* name);
// Collects until the last loader is gone, with its classes; false when it
// stayed (a reference to the class or to one of its objects remains).
bool collectIsolated();

}  // namespace jvmtest
