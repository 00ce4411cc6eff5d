#pragma once

#include <cstdint>

#include "hits/encoders/IntrinsicEncoder.h"

namespace Zor {
class Context;
}

// A java.lang.ThreadLocal$ThreadLocalMap as its entries, each keyed by its
// thread-local (recorded as a ThreadLocal, with its display name) with the
// thread's value. An entry is a weak reference to its thread-local: one
// whose thread-local was collected but not yet purged has a null key, and
// counts in the map's size like the others.
//
// Its set-up also learns where java.lang.Thread keeps its two maps, which
// the thread encoder of every hit reads.
class ThreadLocalMapEncoder : public IntrinsicEncoder {
 public:
  bool encode(Zor::Object& object, IntrinsicType type, ObjectPoolEncoder& pool, Json& intrinsic) override;
  static void initJavaOffsets(Zor::Context* ctx);
  static void registerIntrinsic();

  static int64_t j_Thread_threadLocals_offset;
  static int64_t j_Thread_inheritableThreadLocals_offset;
  static int64_t j_ThreadLocalMap_table_offset;
  static int64_t j_ThreadLocalMap_size_offset;
  static int64_t j_ThreadLocalMap_Entry_referent_offset;
  static int64_t j_ThreadLocalMap_Entry_value_offset;
};
