// The JNI natives of the agent's Java side that the agent core serves.
//
// Least form: each answers what it answers when the agent is dormant (no
// JNI call, the empty result), so that the loader finds all of its natives
// and the Java side runs on. Replaced when the natives are built.
#include <jni.h>

extern "C" {

JNIEXPORT void JNICALL Java_com_stelloq_Tester_atp(JNIEnv*, jclass) {}

JNIEXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cc(JNIEnv*, jclass, jstring, jstring, jboolean) {
  return 0;
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cm(JNIEnv*, jclass, jlong, jstring, jstring,
                                                               jstring, jstring, jstring, jobjectArray, jint,
                                                               jint, jint, jint, jlong) {
  return 0;
}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_h_MH_cctx(JNIEnv*, jclass, jlong, jstring, jint) {
  return 0;
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniLog(JNIEnv*, jclass, jint,
                                                                                   jstring, jboolean) {}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniDiagLog(JNIEnv*, jclass,
                                                                                       jstring) {}

JNIEXPORT jlong JNICALL Java_com_dunmere_lorvik_agent_UniversalHasher_jniHash(JNIEnv*, jclass, jstring) {
  return 0;
}

JNIEXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_AH_iH(JNIEnv*, jclass, jstring, jstring, jstring,
                                                                  jstring, jboolean, jobjectArray) {
  return nullptr;
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_RH_h(JNIEnv*, jclass, jint, jstring) {}

JNIEXPORT jstring JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_h(JNIEnv*, jclass, jobject, jint, jobject) {
  return nullptr;
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_cpf(JNIEnv*, jclass, jstring, jobject, jstring,
                                                                jstring) {}

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_AODI_gII(JNIEnv*, jclass, jint, jstring, jint) {
  return -1;
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_XH_i(JNIEnv*, jclass, jbyteArray, jint,
                                                                    jstring) {
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_b_P_i(JNIEnv*, jclass, jbyteArray, jint, jstring,
                                                                   jint) {
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_dunmere_lorvik_agent_a_h_CH_i(JNIEnv*, jclass, jbyteArray, jint,
                                                                    jstring) {
  return nullptr;
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_LDH_h(JNIEnv*, jclass, jint, jint) {}

}  // extern "C"
