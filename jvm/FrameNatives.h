#pragma once

// The agent's frame-tracking Java class F: its binding for native use, and
// the natives it declares (exported from this library under their JNI names).

#include "jvm/Binding.h"

#include <jni.h>

namespace Zor {
namespace Classes {

// com/dunmere/lorvik/agent/a/zor/f/v2/F. Methods: 0 static rF(Object,
// Object), 1 r(Object) -> Object, 2 static fTC(). Fields: 0 n (the frame's
// object slots), 1 fI (int), 2 h (its frame list).
struct __Frame : ClassBinding<__Frame> {
  static constexpr const char* className = "com/dunmere/lorvik/agent/a/zor/f/v2/F";
  static const std::vector<Member>& members();
};

}  // namespace Classes
}  // namespace Zor

extern "C" {
// Frame id of (loader id, method key), allocated on first request; -1 when
// none can be given.
JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI(JNIEnv* env, jclass, jint loaderId,
                                                                      jstring methodKey);
// Counts one frame-list call of the Java side (hitStatistics: one made for
// hit statistics) and writes the thread's corrupt-state reason to the
// diagnostics log.
JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2(JNIEnv* env, jclass,
                                                                       jboolean hitStatistics, jlong value);
// Bound by the Java side; nothing to do here.
JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT(JNIEnv* env, jclass, jobject, jobject,
                                                                      jobject, jobject, jint);
JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC(JNIEnv* env, jclass);
}
