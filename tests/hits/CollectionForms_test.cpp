// The encoders of collections, threads and thread-locals while no Unsafe
// native is captured (every read answers its default: a null reference, -1):
// each writes the form of an empty object, reads nothing through a null
// reference, and a thread without a Java object has no maps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/hits/HitErrorMonitor.h"
#include "hits/HitV5Details.h"
#include "hits/encoders/ArrayListEncoder.h"
#include "hits/encoders/CartMonitor.h"
#include "hits/encoders/ConcurrentHashMapEncoder.h"
#include "hits/encoders/HashMapEncoder.h"
#include "hits/encoders/HashSetEncoder.h"
#include "hits/encoders/HitBabushka.h"
#include "hits/encoders/LinkedListEncoder.h"
#include "hits/encoders/ObjectPoolEncoder.h"
#include "hits/encoders/ThreadEncoder.h"
#include "hits/encoders/ThreadIntrinsicEncoder.h"
#include "hits/encoders/ThreadLocalEncoder.h"
#include "hits/encoders/ThreadLocalMapEncoder.h"
#include "jvm/Handles.h"
#include "jvm/Thread.h"
#include "jvm/Unsafe.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/Json.h"
#include "platform/LogCapture.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

class UncapturedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Zor::Unsafe::instance()->captured());
    details_.init();
  }
  std::vector<std::string> lines() { return agentLogTexts(app_.capture()); }

  static bool defaultLimits() {
    CartMonitor::initialize(5, "100,50,100,100,100,100,100");
    return true;
  }

  // Set before the log capture starts: the limits are logged.
  bool limits_ = defaultLimits();
  TestApplicationServices app_{"UncapturedReads"};
  HitV5Details details_;
  CartMonitor cart_;
  DiagLogger diag_;
};

}  // namespace

TEST_F(UncapturedReads, EachEncoderWritesAnEmptyForm) {
  HitErrorMonitor errors(details_.hit()->mutable_error_list());
  HitBabushka context(&details_, &cart_, nullptr, &errors, &diag_);
  ObjectPoolEncoder pool(context);
  Zor::Object object(nullptr, nullptr, false);
  HashMapEncoder hashMap;
  HashSetEncoder hashSet;
  ConcurrentHashMapEncoder concurrent;
  ArrayListEncoder arrayList;
  LinkedListEncoder linkedList;
  ThreadIntrinsicEncoder thread;
  ThreadLocalEncoder threadLocal;
  ThreadLocalMapEncoder threadLocalMap;
  struct Row {
    const char* label;
    IntrinsicEncoder* encoder;
    IntrinsicType type;
    bool result;
    const char* form;
  };
  const Row rows[] = {
      {"hash map", &hashMap, IT_HASH_MAP, true, R"({"actual_size":0,"recorded_size":0})"},
      {"hash set", &hashSet, IT_HASH_SET, true, R"({"actual_size":0,"recorded_size":0})"},
      // No table (or no segments): nothing written.
      {"concurrent map", &concurrent, IT_CONCURRENT_HASH_MAP, true, "null"},
      // Indexes -1 and -1: no element, and none read from the null array.
      {"array list", &arrayList, IT_ARRAY_LIST, true,
       R"({"actual_size":0,"elements":null,"recorded_size":0})"},
      {"linked list", &linkedList, IT_LINKED_LIST, true, R"({"actual_size":0,"recorded_size":0})"},
      {"thread", &thread, IT_THREAD, false, "null"},
      // The first display name, recorded as an agent text.
      {"thread-local", &threadLocal, IT_THREAD_LOCAL, true, R"({"type":"STRING_REF","value":0})"},
      {"thread-local map", &threadLocalMap, IT_THREAD_LOCAL_MAP, true,
       R"({"actual_size":0,"recorded_size":0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Json intrinsic;
    EXPECT_EQ(row.encoder->encode(object, row.type, pool, intrinsic), row.result);
    EXPECT_EQ(intrinsic.serialize(), row.form);
  }
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "ThreadIntrinsicEncoder::encode: failed to find thread name field (is string field : false)"}));
  Json root;
  pool.finalize(root);
  EXPECT_EQ(
      root.serialize(),
      R"({"objectPool":null,"stringPool":[{"actual_size":11,"bytes":[84,104,114,101,97,100,76,111,99,97,108],)"
      R"("censored":false,"recorded_size":11,"string_index":0}]})");
}

TEST_F(UncapturedReads, AThreadWithoutJavaObjectHasNoMaps) {
  HitErrorMonitor errors(details_.hit()->mutable_error_list());
  HitBabushka context(&details_, &cart_, nullptr, &errors, &diag_);
  ObjectPoolEncoder pool(context);
  // Offsets as a set-up that found them would leave them.
  ThreadLocalMapEncoder::j_Thread_threadLocals_offset = 80;
  ThreadLocalMapEncoder::j_Thread_inheritableThreadLocals_offset = 84;
  Zor::Thread none(nullptr, nullptr, false);
  Json threadObject;
  ThreadEncoder::encodeThreadLocalMap(none, pool, threadObject, context);
  ThreadLocalMapEncoder::j_Thread_threadLocals_offset = 0;
  ThreadLocalMapEncoder::j_Thread_inheritableThreadLocals_offset = 0;
  EXPECT_EQ(threadObject.serialize(), R"({"inheritableThreadLocalMap":{"type":"NULL_REF","value":"null"},)"
                                      R"("threadLocalMap":{"type":"NULL_REF","value":"null"}})");
  EXPECT_EQ(details_.hit()->error_list().errors_during_recording_size(), 0);
}
