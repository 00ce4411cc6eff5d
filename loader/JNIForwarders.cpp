// The exported forwarders: each reads the slot of its own name and calls the
// agent library's function with every argument unchanged; an empty slot gives
// the native's default answer.
#include <jni.h>

#include "loader/JNIDelegation.h"

namespace {

// Both the result type and the parameter types of the target are deduced from the call, and
// nothing checks them against the bound function. R comes from the fallback alone, so the fallback
// must have the native's exact JNI type: a plain 0 for a jlong native would deduce int, and the
// call would go through a pointer type returning 32 bits.
template <typename R, typename... Args>
R forwardOr(JNIDelegation::Slot slot, R fallback, Args... args) {
  // The slot is read once into a local, so the null test and the call use the same address even
  // when another thread rebinds the slot in between.
  auto target = reinterpret_cast<R (*)(Args...)>(JNIDelegation::function(slot));
  return target != nullptr ? target(args...) : fallback;
}

// The variant for natives without a result; with an empty slot the call simply returns and raises
// no Java exception.
template <typename... Args>
void forward(JNIDelegation::Slot slot, Args... args) {
  auto target = reinterpret_cast<void (*)(Args...)>(JNIDelegation::function(slot));
  if (target != nullptr) target(args...);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_stelloq_Tester_atp(JNIEnv* env, jclass cls) {
  forward(JNIDelegation::kTesterAtp, env, cls);
}

JNIEXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cc(JNIEnv* env, jclass cls, jstring a, jstring b,
                                                                jboolean c) {
  // The braces give R = jlong, so the target is called as jlong (*)(JNIEnv*, jclass, jstring,
  // jstring, jboolean).
  return forwardOr(JNIDelegation::kMHcc, jlong{0}, env, cls, a, b, c);
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cm(JNIEnv* env, jclass cls, jlong a, jstring b,
                                                               jstring c, jstring d, jstring e, jstring f,
                                                               jobjectArray g, jint h, jint i, jint j, jint k,
                                                               jlong l) {
  // Twelve Java arguments follow env and cls. Neighbours share types (b to f are strings, h to k
  // ints), so two swapped names would still compile and reach the target in the wrong order.
  return forwardOr(JNIDelegation::kMHcm, jint{0}, env, cls, a, b, c, d, e, f, g, h, i, j, k, l);
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cctx(JNIEnv* env, jclass cls, jlong a, jstring b,
                                                                 jint c) {
  // With an empty slot the Java caller gets 0, the same value a bound target could return; the
  // result alone doesn't tell the two apart.
  return forwardOr(JNIDelegation::kMHcctx, jint{0}, env, cls, a, b, c);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniLog(JNIEnv* env, jclass cls,
                                                                                   jint a, jstring b,
                                                                                   jboolean c) {
  // Args are deduced by value, so c stays a jboolean and isn't widened to int as it would be in a
  // variadic C call.
  forward(JNIDelegation::kLoggerJniLog, env, cls, a, b, c);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniDiagLog(JNIEnv* env,
                                                                                       jclass cls,
                                                                                       jstring a) {
  forward(JNIDelegation::kLoggerJniDiagLog, env, cls, a);
}

JNIEXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_UniversalHasher_jniHash(JNIEnv* env, jclass cls,
                                                                              jstring a) {
  return forwardOr(JNIDelegation::kHasherJniHash, jlong{0}, env, cls, a);
}

JNIEXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_AH_iH(JNIEnv* env, jclass cls, jstring a,
                                                                  jstring b, jstring c, jstring d, jboolean e,
                                                                  jobjectArray f) {
  // The cast is needed for deduction: a bare nullptr would make R std::nullptr_t, which doesn't
  // convert to a function result of type jstring. Java receives null when the slot is empty.
  return forwardOr(JNIDelegation::kAHiH, static_cast<jstring>(nullptr), env, cls, a, b, c, d, e, f);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_RH_h(JNIEnv* env, jclass cls, jint a, jstring b) {
  forward(JNIDelegation::kRHh, env, cls, a, b);
}

JNIEXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_h(JNIEnv* env, jclass cls, jobject a, jint b,
                                                                 jobject c) {
  // The references are passed as the JVM handed them over, valid for this call on this thread; a
  // target that keeps one longer has to make its own global reference.
  return forwardOr(JNIDelegation::kXHh, static_cast<jstring>(nullptr), env, cls, a, b, c);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_cpf(JNIEnv* env, jclass cls, jstring a, jobject b,
                                                                jstring c, jstring d) {
  forward(JNIDelegation::kXHcpf, env, cls, a, b, c, d);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_EH_t(JNIEnv* env, jclass cls, jobject a,
                                                                jboolean b) {
  // This native and the next have identical parameters, so only the slot constant separates them;
  // a mixed-up constant would compile and call the other function.
  forward(JNIDelegation::kEHt, env, cls, a, b);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_CH_c(JNIEnv* env, jclass cls, jobject a,
                                                                jboolean b) {
  // Two classes named CH have a slot: this one in package zor, and the one in package h that uses
  // kHCHi.
  forward(JNIDelegation::kZorCHc, env, cls, a, b);
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI(JNIEnv* env, jclass cls, jint a,
                                                                      jstring b) {
  // The fallback is -1 here, not 0, so an empty slot doesn't look like a result of 0 to the
  // caller.
  return forwardOr(JNIDelegation::kFgFI, jint{-1}, env, cls, a, b);
}

// The parameters of rLT beyond the fifth (an int) and those of sCHIC are not
// read by either library; the Java side declares rLT(Object, Object, Object,
// Object, int) and sCHIC().
JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT(JNIEnv* env, jclass cls, jobject a,
                                                                      jobject b, jobject c, jobject d,
                                                                      jint e) {
  // The four references are all jobject, so their order rests on this list alone.
  forward(JNIDelegation::kFrLT, env, cls, a, b, c, d, e);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC(JNIEnv* env, jclass cls) {
  forward(JNIDelegation::kFsCHIC, env, cls);
}

// fFL2 takes the hit-statistics flag and a value (boolean, long); the value must
// pass through, or the agent's native reads whatever is left in its register.
JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2(JNIEnv* env, jclass cls, jboolean a,
                                                                       jlong b) {
  // b is deduced as a 64-bit jlong and a as a jboolean, which matches the Java declaration
  // (boolean, long).
  forward(JNIDelegation::kFfFL2, env, cls, a, b);
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_AODI_gII(JNIEnv* env, jclass cls, jint a,
                                                                    jstring b, jint c) {
  // As with gFI, an empty slot answers -1 and leaves 0 as a distinct result.
  return forwardOr(JNIDelegation::kAODIgII, jint{-1}, env, cls, a, b, c);
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_i(JNIEnv* env, jclass cls, jbyteArray a,
                                                                    jint b, jstring c) {
  // A null array, not an empty one, is returned for an empty slot, so Java code must test for null
  // before it reads the length.
  return forwardOr(JNIDelegation::kXHi, static_cast<jbyteArray>(nullptr), env, cls, a, b, c);
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_b_P_i(JNIEnv* env, jclass cls, jbyteArray a,
                                                                   jint b, jstring c, jint d) {
  // Unlike the other two byte array natives, this one takes a trailing int; d must stay in the
  // list, since the target's type is built from it.
  return forwardOr(JNIDelegation::kPi, static_cast<jbyteArray>(nullptr), env, cls, a, b, c, d);
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_CH_i(JNIEnv* env, jclass cls, jbyteArray a,
                                                                    jint b, jstring c) {
  // Same signature as XH_i, so the compiler can't notice if the two slot constants are exchanged.
  return forwardOr(JNIDelegation::kHCHi, static_cast<jbyteArray>(nullptr), env, cls, a, b, c);
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_LDH_h(JNIEnv* env, jclass cls, jint a, jint b) {
  forward(JNIDelegation::kLDHh, env, cls, a, b);
}

}  // extern "C"
