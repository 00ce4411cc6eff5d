#pragma once

// What the test agent library exports to the test binary, which finds it in
// the process (the JVM loaded it) with dlopen(RTLD_NOLOAD).

#include <jni.h>

extern "C" {
// Calls sink once for each recorded line, oldest first.
typedef void (*OstrelTestAgentSink)(const char* line, void* user);
void ostrel_test_agent_events(OstrelTestAgentSink sink, void* user);
// A fact the agent noted: "enableTools", "order", "cap.<name>", ... ("" when unknown).
void ostrel_test_agent_fact(const char* key, OstrelTestAgentSink sink, void* user);
// Calls sink once for each native bind the agent saw (method id and address).
typedef void (*OstrelTestAgentBindSink)(jmethodID method, void* address, void* user);
void ostrel_test_agent_binds(OstrelTestAgentBindSink sink, void* user);
// Raw reads of an ostrel.test.Fields object through the agent's own copy of
// the Unsafe natives beside JNI's reads, one line per field (see TestAgent.cpp).
void ostrel_test_agent_unsafe_reads(JNIEnv* jni, OstrelTestAgentSink sink, void* user);
// Retransforms a class through the agent's JVMTI environment; the JVMTI error.
int ostrel_test_agent_retransform(jclass cls);
}
