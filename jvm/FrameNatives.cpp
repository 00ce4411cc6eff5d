#include "jvm/FrameNatives.h"

#include "jvm/EntryGuard.h"
#include "jvm/Method.h"
#include "jvm/ScopedExecution.h"
#include "jvm/Stack.h"
#include "jvm/String.h"
#include "jvm/Thread.h"
#include "jvm/VMInstance.h"

#include <string>

namespace Zor {
namespace Classes {

const std::vector<Member>& __Frame::members() {
  static const std::vector<Member> list = {
      {false, true, "rF", "(Ljava/lang/Object;Ljava/lang/Object;)V"},
      {false, false, "r", "(Ljava/lang/Object;)Ljava/lang/Object;"},
      {false, true, "fTC", "()V"},
      {true, false, "n", "Lcom/dunmere/lorvik/agent/a/zor/f/v2/m/FON;"},
      {true, false, "fI", "I"},
      {true, false, "h", "Lcom/dunmere/lorvik/agent/a/zor/f/v2/L;"},
  };
  return list;
}

}  // namespace Classes
}  // namespace Zor

namespace {

// Frames of the Java side between fFL2's caller and the frames it reports.
constexpr int kFrameListDepth = 3;
constexpr int kHitStatisticsDepth = 6;
constexpr int kMaxFrames = 500;

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI(JNIEnv* env, jclass, jint loaderId,
                                                                      jstring methodKey) {
  return Zor::guardedEntry("gFI", jint(-1), [&]() -> jint {
    Zor::Context ctx(env);
    Zor::Thread thread(&ctx, 0);
    if (!thread.mayEnterNative()) return -1;
    // A null key names no method: no id is made for it.
    if (methodKey == nullptr) return -1;
    Zor::String key(&ctx, static_cast<void*>(methodKey));
    int frameId = Zor::generateFrameIndex(loaderId, key);
    // The registry answers 0 when it could not add a slot; the Java side
    // knows one answer for "no frame id".
    return frameId > 0 ? frameId : -1;
  });
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2(JNIEnv* env, jclass,
                                                                       jboolean hitStatistics, jlong value) {
  Zor::guardedEntry("fFL2", [&] {
    Zor::Context ctx(env);
    Zor::Thread thread(&ctx, 0);
    if (!thread.mayEnterNative()) return;
    Zor::ScopedDiagLogger diag;
    Zor::VM::Instance* vm = Zor::VM::Instance::inst();
    const bool forHitStatistics = hitStatistics != JNI_FALSE;
    if (forHitStatistics) {
      vm->incrementHsFFL();
    } else {
      vm->incrementFrFFL();
    }
    vm->logCorruptionReason(thread);
    Zor::Thread caller(&ctx, forHitStatistics ? kHitStatisticsDepth : kFrameListDepth);
    Zor::Stack& stack = caller.currentStack(kMaxFrames, 0);
    stack.collectLocals(diag.logger(), value, -1);
  });
}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT(JNIEnv*, jclass, jobject, jobject,
                                                                      jobject, jobject, jint) {}

JNIEXPORT void JNICALL Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC(JNIEnv*, jclass) {}

}  // extern "C"
