#pragma once

// A fake JVMTI whose calling thread has a known stack of method ids (by
// default 8 frames, 0x1001 at the top), counting its stack reads.

#include "FakeJni.h"

#include <cstdint>
#include <vector>

struct StackJvm : fake::Jvm {
  // Method id words of the calling thread's frames, top first.
  static inline std::vector<intptr_t> frames;
  // Frames the thread lost after GetFrameCount counted them.
  static inline int shrinkBy = 0;
  static inline std::vector<jint> reads;             // start depths of GetStackTrace calls
  static inline std::vector<jint> sizes;             // their frame counts asked for
  static inline std::vector<jvmtiFrameInfo*> rooms;  // where they were asked to write
  static inline int counts = 0;                      // GetFrameCount calls

  // The calling thread's stack made n frames deep, 0x1001 at the top.
  static void deepen(int n) {
    frames.clear();
    for (intptr_t i = 1; i <= n; ++i) frames.push_back(0x1000 + i);
  }

  StackJvm() {
    deepen(8);
    shrinkBy = 0;
    reads.clear();
    sizes.clear();
    rooms.clear();
    counts = 0;
    jvmtiTable.GetCurrentThread = [](jvmtiEnv*, jthread* out) -> jvmtiError {
      *out = static_cast<jthread>(current()->ref(42));
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetFrameCount = [](jvmtiEnv*, jthread thread, jint* out) -> jvmtiError {
      if (thread != nullptr) return JVMTI_ERROR_INVALID_THREAD;
      ++counts;
      *out = static_cast<jint>(frames.size());
      return JVMTI_ERROR_NONE;
    };
    jvmtiTable.GetStackTrace = [](jvmtiEnv*, jthread thread, jint start, jint max, jvmtiFrameInfo* out,
                                  jint* got) -> jvmtiError {
      reads.push_back(start);
      sizes.push_back(max);
      rooms.push_back(out);
      if (thread != nullptr || max < 1) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      const jint now = static_cast<jint>(frames.size()) - shrinkBy;
      if (start >= now) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      jint n = 0;
      for (jint depth = start; depth < now && n < max; ++depth, ++n) {
        out[n].method = reinterpret_cast<jmethodID>(frames[static_cast<size_t>(depth)]);
        out[n].location = 10 * depth + 3;
      }
      *got = n;
      return JVMTI_ERROR_NONE;
    };
  }
};
