#pragma once

// What the test agent offers the tests beyond JvmTest.h. The agent, the
// harness and the tests of a suite are one library (see JvmLauncher.cpp), so
// these are plain calls into the copy of the layer the JVM loaded.

#include <jni.h>

#include <string>
#include <vector>

namespace testagent {

// Raw reads of a new ostrel.test.Fields object through the layer's captured
// Unsafe natives beside JNI's reads, one line per field (see TestAgent.cpp).
std::vector<std::string> unsafeReads(JNIEnv* jni);

}  // namespace testagent
