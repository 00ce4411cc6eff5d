// A test-only agent library, placed beside the loader under the agent
// library's name. It records every call it receives on standard output, one
// line each beginning "RA ", so that tests can see what the loader forwarded
// and with which arguments. Natives answer fixed values that the Java fixture
// prints back.
//
// Build switches: RECORDING_AGENT_OMIT_NATIVE leaves out the last native of
// the table; RECORDING_AGENT_OMIT_ONLOAD leaves out Agent_OnLoad.
#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// C linkage keeps the names unmangled, so they can be looked up by their plain names, and default
// visibility exports them even from a library built with hidden visibility.
#define RA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The line is passed as an argument, not as the format, so percent signs in recorded text print as
// they stand.
void record(const std::string& line) {
  printf("RA %s\n", line.c_str());
  // Output to a pipe is block-buffered. Flushing each line keeps it in order with what the Java
  // side prints and saves it if the process ends abruptly.
  fflush(stdout);
}

// Renders a reference that may be a string, another object or null, so the natives pass their
// arguments on unchecked. A Java string "null" or "obj" reads the same in the record as a null
// reference or a non-string object.
std::string text(JNIEnv* env, jobject value) {
  // Null has to be caught first: IsInstanceOf answers true for a null reference, and the code
  // below would then ask for its characters.
  if (value == nullptr) return "null";
  jclass stringClass = env->FindClass("java/lang/String");
  if (!env->IsInstanceOf(value, stringClass)) return "obj";
  const char* chars = env->GetStringUTFChars(static_cast<jstring>(value), nullptr);
  // The characters are copied here because the JVM's pointer is no longer valid after the release
  // below.
  std::string result = chars != nullptr ? chars : "?";
  env->ReleaseStringUTFChars(static_cast<jstring>(value), chars);
  return result;
}

// Keeps the element order: a string "a" and a null give "[a,null]". An empty array gives "[]",
// which keeps it distinct from a null array.
std::string strings(JNIEnv* env, jobjectArray array) {
  if (array == nullptr) return "null";
  std::string result = "[";
  for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
    if (i > 0) result += ",";
    result += text(env, env->GetObjectArrayElement(array, i));
  }
  return result + "]";
}

// Shows the length only, so three bytes give "bytes3"; a change in the contents would not appear
// in the record.
std::string bytes(JNIEnv* env, jbyteArray array) {
  return array == nullptr ? "null" : "bytes" + std::to_string(env->GetArrayLength(array));
}

// Widens jint, jlong and jboolean alike without loss. Added to a string directly, a jboolean would
// go in as a raw character instead of 0 or 1.
std::string num(long long value) {
  return std::to_string(value);
}

// The options ask for a result with an item "ret=<n>".
jint requestedResult(const char* options) {
  if (options == nullptr) return 0;
  const char* found = strstr(options, "ret=");
  // The first "ret=" anywhere in the options counts, and atoi stops at the first character that
  // cannot belong to the number: "x,ret=-1,y" gives -1. Without the item the result is 0, which is
  // JNI_OK.
  return found != nullptr ? static_cast<jint>(atoi(found + 4)) : 0;
}

// Both entry points with options come through here; only the name passed in tells a load from an
// attach in the record.
jint entry(const char* name, JavaVM* vm, char* options, void* reserved) {
  std::string jvmti = "none";
  // A null vm is recorded as "none" and not used, which sets it apart from a VM that refuses a
  // JVMTI environment, recorded as "bad".
  if (vm != nullptr) {
    jvmtiEnv* env = nullptr;
    jvmti = vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_1) == JNI_OK ? "ok" : "bad";
  }
  // Null options show as "(null)" and empty ones as nothing after the equals sign, so the two can
  // be told apart.
  record(std::string(name) + " options=" + (options != nullptr ? options : "(null)") + " jvmti=" + jvmti +
         " reserved=" + (reserved == nullptr ? "null" : "set"));
  // A nonzero result from Agent_OnLoad makes the JVM give up its start, so the line has to be
  // written before this returns.
  return requestedResult(options);
}

}  // namespace

#ifndef RECORDING_AGENT_OMIT_ONLOAD
RA_EXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  return entry("Agent_OnLoad", vm, options, reserved);
}
#endif

RA_EXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
  return entry("Agent_OnAttach", vm, options, reserved);
}

// Does not go through entry, as there are no options to show and no result to give.
RA_EXPORT void JNICALL Agent_OnUnload(JavaVM*) {
  record("Agent_OnUnload");
}

// JNI finds a native by its name, which spells out package, class and method. Renaming any of
// these functions breaks its link to the Java declaration.
RA_EXPORT void JNICALL Java_com_stelloq_Tester_atp(JNIEnv*, jclass) {
  record("Tester.atp");
}

RA_EXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cc(JNIEnv* env, jclass, jstring a, jstring b,
                                                                jboolean c) {
  record("MH.cc " + text(env, a) + " " + text(env, b) + " " + num(c));
  // Needs more than 32 bits, so a result cut down to an int on the way back would show.
  return 1234567890123LL;
}

// Twelve arguments follow the class. On x86-64 Linux the environment, the class and the first four
// of them travel in registers and the other eight on the stack, so the record covers both ways.
// They are printed in declaration order, so a swap shows up.
RA_EXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cm(JNIEnv* env, jclass, jlong a, jstring b,
                                                               jstring c, jstring d, jstring e, jstring f,
                                                               jobjectArray g, jint h, jint i, jint j, jint k,
                                                               jlong l) {
  record("MH.cm " + num(a) + " " + text(env, b) + " " + text(env, c) + " " + text(env, d) + " " +
         text(env, e) + " " + text(env, f) + " " + strings(env, g) + " " + num(h) + " " + num(i) + " " +
         num(j) + " " + num(k) + " " + num(l));
  return 4242;
}

RA_EXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cctx(JNIEnv* env, jclass, jlong a, jstring b,
                                                                 jint c) {
  record("MH.cctx " + num(a) + " " + text(env, b) + " " + num(c));
  return 77;
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniLog(JNIEnv* env, jclass,
                                                                                   jint a, jstring b,
                                                                                   jboolean c) {
  record("MirvaneAgentLogger.jniLog " + num(a) + " " + text(env, b) + " " + num(c));
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniDiagLog(JNIEnv* env, jclass,
                                                                                       jstring a) {
  record("MirvaneAgentLogger.jniDiagLog " + text(env, a));
}

RA_EXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_UniversalHasher_jniHash(JNIEnv* env, jclass,
                                                                              jstring a) {
  record("UniversalHasher.jniHash " + text(env, a));
  // A negative value shows whether the sign survives the return as a jlong.
  return -5LL;
}

RA_EXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_AH_iH(JNIEnv* env, jclass, jstring a, jstring b,
                                                                  jstring c, jstring d, jboolean e,
                                                                  jobjectArray f) {
  record("AH.iH " + text(env, a) + " " + text(env, b) + " " + text(env, c) + " " + text(env, d) + " " +
         num(e) + " " + strings(env, f));
  return env->NewStringUTF("iH-answer");
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_RH_h(JNIEnv* env, jclass, jint a, jstring b) {
  record("RH.h " + num(a) + " " + text(env, b));
}

// The first and third arguments are plain objects here, so text prints them as strings only if
// they are strings, and otherwise as "obj".
RA_EXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_h(JNIEnv* env, jclass, jobject a, jint b,
                                                                 jobject c) {
  record("XH.h " + text(env, a) + " " + num(b) + " " + text(env, c));
  return env->NewStringUTF("h-answer");
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_cpf(JNIEnv* env, jclass, jstring a, jobject b,
                                                                jstring c, jstring d) {
  record("XH.cpf " + text(env, a) + " " + text(env, b) + " " + text(env, c) + " " + text(env, d));
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_EH_t(JNIEnv* env, jclass, jobject a, jboolean b) {
  record("EH.t " + text(env, a) + " " + num(b));
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_CH_c(JNIEnv* env, jclass, jobject a, jboolean b) {
  // The package part in "zor.CH" keeps this class apart from the other CH, whose line below begins
  // "h.CH".
  record("zor.CH.c " + text(env, a) + " " + num(b));
}

RA_EXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI(JNIEnv* env, jclass, jint a,
                                                                      jstring b) {
  record("F.gFI " + num(a) + " " + text(env, b));
  return 5;
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT(JNIEnv* env, jclass, jobject a,
                                                                      jobject b, jobject c, jobject d,
                                                                      jint e) {
  record("F.rLT " + text(env, a) + " " + text(env, b) + " " + text(env, c) + " " + text(env, d) + " " +
         num(e));
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC(JNIEnv*, jclass) {
  record("F.sCHIC");
}

RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2(JNIEnv*, jclass, jboolean a, jlong b) {
  record("F.fFL2 " + num(a) + " " + num(b));
}

RA_EXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_AODI_gII(JNIEnv* env, jclass, jint a, jstring b,
                                                                    jint c) {
  record("AODI.gII " + num(a) + " " + text(env, b) + " " + num(c));
  return 6;
}

RA_EXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_i(JNIEnv* env, jclass, jbyteArray a, jint b,
                                                                    jstring c) {
  record("XH.i " + bytes(env, a) + " " + num(b) + " " + text(env, c));
  // The caller gets back the very array it passed in, null included, with its contents untouched;
  // P.i and h.CH.i do the same.
  return a;
}

RA_EXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_b_P_i(JNIEnv* env, jclass, jbyteArray a, jint b,
                                                                   jstring c, jint d) {
  record("P.i " + bytes(env, a) + " " + num(b) + " " + text(env, c) + " " + num(d));
  return a;
}

RA_EXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_CH_i(JNIEnv* env, jclass, jbyteArray a, jint b,
                                                                    jstring c) {
  record("h.CH.i " + bytes(env, a) + " " + num(b) + " " + text(env, c));
  return a;
}

#ifndef RECORDING_AGENT_OMIT_NATIVE
// Has to stay inside the switch: without this function a lookup of its name fails while the other
// natives still resolve.
RA_EXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_LDH_h(JNIEnv*, jclass, jint a, jint b) {
  record("LDH.h " + num(a) + " " + num(b));
}
#endif
