// The capture engine's global table of hash keys, kept by the agent's Java
// side (rt_sup.jar's TKM and HS, no test doubles): what the agent says of
// each hit's hash key through its tiny-key calls lands in HS.gT, in the
// geometry of the thread memory mode handed over through the configuration
// builder, and is what the agent's diagnostics and its log of filtered
// exceptions then read; a collector's snapshot reset takes the handled
// state back.

#include "JvmTest.h"

#include "CaptureEngineLive.h"
#include "config/GlobalSettings.h"
#include "config/roz/Roz.h"
#include "config/roz/RozHitStatsManager.h"
#include "core/app/AgentApp.h"
#include "hits/RozFixator.h"
#include "hits/TinyKeyData.h"
#include "jvm/Thread.h"
#include "jvm/classes/DiagLogger.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The states a key's pair holds (the Java side's GlobalHashKeys).
constexpr long long kHandled = 1;
constexpr long long kFiltered = 2;

class RozGlobalTableLive : public hitslive::CaptureEngineLive {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CaptureEngineLive::SetUp());
    app_->setRozForTests(new Roz());
    JNIEnv* jni = jvmtest::env();
    hs_ = jni->FindClass("com/dunmere/lorvik/agent/a/zor/HS");
    builderClass_ = jni->FindClass("com/dunmere/lorvik/agent/a/zor/TC$B");
    threadClass_ = jni->FindClass("java/lang/Thread");
    ASSERT_NE(nullptr, hs_);
    ASSERT_NE(nullptr, builderClass_);
    // The JVM's own table stays aside: the test starts from an empty one.
    globalField_ = jni->GetStaticFieldID(hs_, "gT", "[J");
    oldTable_ = jni->GetStaticObjectField(hs_, globalField_);
    emptyTable();
    setMode(0);
    stats().init(0);
  }
  void TearDown() override {
    JNIEnv* jni = jvmtest::env();
    EXPECT_FALSE(jni->ExceptionCheck());
    jni->ExceptionClear();
    GlobalSettings::instance().loadSettings({{"kavrin.quenta.roz.log.filtered.ex", "-1"}},
                                            GlobalSettings::PROPERTIES_LEVEL);
    // The setting's default mode again, before the JVM's table comes back.
    emptyTable();
    setMode(2);
    jni->SetStaticObjectField(hs_, globalField_, oldTable_);
    jni->SetLongField(thread_->reference(), jni->GetFieldID(threadClass_, "hk$", "J"), 0);
    jni->SetIntField(thread_->reference(), jni->GetFieldID(threadClass_, "hi$", "I"), 0);
    for (jobject ref : {static_cast<jobject>(hs_), static_cast<jobject>(builderClass_),
                        static_cast<jobject>(threadClass_), oldTable_}) {
      jni->DeleteLocalRef(ref);
    }
    CaptureEngineLive::TearDown();
  }

  RozHitStatsManager& stats() { return *app_->roz()->hitStatsManager(); }

  void emptyTable() {
    JNIEnv* jni = jvmtest::env();
    jlongArray empty = jni->NewLongArray(0);
    jni->SetStaticObjectField(hs_, globalField_, empty);
    jni->DeleteLocalRef(empty);
  }
  // The thread memory mode as the agent hands it over: a builder's sTMM.
  void setMode(int mode) {
    JNIEnv* jni = jvmtest::env();
    jobject builder = jni->NewObject(builderClass_, jni->GetMethodID(builderClass_, "<init>", "()V"));
    ASSERT_NE(nullptr, builder);
    jni->CallVoidMethod(builder, jni->GetMethodID(builderClass_, "sTMM", "(I)V"), mode);
    EXPECT_FALSE(jni->ExceptionCheck());
    jni->DeleteLocalRef(builder);
  }
  std::vector<jlong> table() {
    JNIEnv* jni = jvmtest::env();
    auto array = static_cast<jlongArray>(jni->GetStaticObjectField(hs_, globalField_));
    std::vector<jlong> values(static_cast<size_t>(jni->GetArrayLength(array)));
    jni->GetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    jni->DeleteLocalRef(array);
    return values;
  }
  // The state the table holds for the key, which must sit in its own
  // bucket (its low bits) of the geometry given; -1 when it is not held.
  long long stateOf(long long key, int buckets = 4096, int pairs = 4) {
    const std::vector<jlong> t = table();
    for (size_t at = 0; at + 1 < t.size(); at += 2) {
      if (t[at] != key) continue;
      EXPECT_EQ(static_cast<long long>(at / (2 * pairs)), key & (buckets - 1)) << key;
      return t[at + 1];
    }
    return -1;
  }
  struct Fill {
    unsigned total = 0, full = 0, occupied = 0;
  };
  Fill fill() {
    Fill f;
    stats().globalTableStats(ctx_.get(), &f.total, &f.full, &f.occupied);
    return f;
  }
  void setThreadHit(int index, long long hashKey) {
    JNIEnv* jni = jvmtest::env();
    jni->SetIntField(thread_->reference(), jni->GetFieldID(threadClass_, "hi$", "I"), index);
    jni->SetLongField(thread_->reference(), jni->GetFieldID(threadClass_, "hk$", "J"), hashKey);
  }

  jclass hs_ = nullptr;
  jclass builderClass_ = nullptr;
  jclass threadClass_ = nullptr;
  jfieldID globalField_ = nullptr;
  jobject oldTable_ = nullptr;
};

// Each way the agent tells a hit's hash key, on a key of its own: the
// table then holds the key, in its bucket, with what was said of it. The
// hit index is never one the Java side handed out, so a tiny key goes by
// the hash key.
TEST_F(RozGlobalTableLive, WhatTheAgentSaysOfAHitsHashKeyIsWhatTheTableHolds) {
  TinyKeyData data{};
  data.bytes[0] = 7;
  struct Case {
    const char* name;
    long long key;
    std::function<void(long long)> tell;
    long long state;
  } cases[] = {
      {"fixed", 0x1001, [&](long long k) { stats().fixateHashKey(ctx_.get(), k); }, kHandled},
      {"linked at index 0", 0x2002,
       [&](long long k) { stats().updatePendingTinyLink(ctx_.get(), k, 0, data.bytes); }, kHandled},
      {"linked without an index", -0x3003,
       [&](long long k) { stats().updatePendingTinyLink(ctx_.get(), k, -1, data.bytes); }, kHandled},
      {"filtered", 0x4004, [&](long long k) { stats().addFilteredException(ctx_.get(), k); }, kFiltered},
      {"a fixator's link", 0x5005,
       [&](long long k) {
         setThreadHit(0, k);
         DiagLogger diag(0, new std::stringstream());
         RozFixator fixator(*thread_, diag, true, &stats());
         fixator.fixate(data);
       },
       kHandled},
      {"a fixator left without a link", 0x6006,
       [&](long long k) {
         setThreadHit(0, k);
         DiagLogger diag(0, new std::stringstream());
         RozFixator fixator(*thread_, diag, true, &stats());
       },
       kHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.tell(c.key);
    EXPECT_FALSE(jvmtest::env()->ExceptionCheck());
    EXPECT_EQ(c.state, stateOf(c.key));
  }
  // Filtered, then fixed, as the agent does for a hit without a relevant frame.
  stats().fixateHashKey(ctx_.get(), 0x4004);
  EXPECT_EQ(kFiltered | kHandled, stateOf(0x4004));
  // No hit on the thread (hash key 0): nothing kept.
  const std::vector<jlong> before = table();
  stats().fixateHashKey(ctx_.get(), 0);
  stats().addFilteredException(ctx_.get(), 0);
  EXPECT_EQ(before, table());
  const Fill f = fill();
  EXPECT_EQ(4096u, f.total);
  EXPECT_EQ(6u, f.occupied);
  EXPECT_EQ(0u, f.full);
}

// What the agent's diagnostics and its log of filtered exceptions read:
// the filtered keys the table holds, and how full its buckets are; a key
// whose bucket is full is not kept.
TEST_F(RozGlobalTableLive, TheAgentsDiagnosticsAndFilteredLogReadTheTable) {
  GlobalSettings::instance().loadSettings({{"kavrin.quenta.roz.log.filtered.ex", "5"}},
                                          GlobalSettings::PROPERTIES_LEVEL);
  stats().printFilteredExceptionsStats(ctx_.get());
  EXPECT_EQ(1, logged("ROZ-HSM-AFE: Total GT filtered exceptions: 0"));
  const Fill empty = fill();
  EXPECT_EQ(0u, empty.occupied);
  EXPECT_EQ(0u, empty.full);

  stats().addFilteredException(ctx_.get(), 12);
  stats().addFilteredException(ctx_.get(), 4096 + 13);
  stats().fixateHashKey(ctx_.get(), 14);
  stats().printFilteredExceptionsStats(ctx_.get());
  EXPECT_EQ(1, logged("ROZ-HSM-AFE: key = 12, count = 0"));
  EXPECT_EQ(1, logged("ROZ-HSM-AFE: key = 4109, count = 0"));
  EXPECT_EQ(0, logged("ROZ-HSM-AFE: key = 14,"));
  EXPECT_EQ(1, logged("ROZ-HSM-AFE: Total GT filtered exceptions: 2"));

  // Bucket 20 takes four keys; the fifth finds no pair.
  for (long long n = 0; n < 5; ++n) stats().fixateHashKey(ctx_.get(), 20 + n * 4096);
  for (long long n = 0; n < 4; ++n) EXPECT_EQ(kHandled, stateOf(20 + n * 4096)) << n;
  EXPECT_EQ(-1, stateOf(20 + 4 * 4096));
  const Fill f = fill();
  EXPECT_EQ(4u, f.occupied);  // buckets 12, 13, 14 and 20
  EXPECT_EQ(1u, f.full);
}

// The collector asks for a request key's snapshot again: the next
// collection hands its hash key to the Java side, which takes the key's
// handled state back; a key that is also filtered stays for the filtered
// log. A later hit of the key is kept again.
TEST_F(RozGlobalTableLive, ASnapshotResetTakesTheHandledStateBack) {
  stats().fixateHashKey(ctx_.get(), 31);
  stats().addFilteredException(ctx_.get(), 32);
  stats().fixateHashKey(ctx_.get(), 32);
  stats().fixateHashKey(ctx_.get(), 33);
  stats().mapRequestKeyToHashKey(hitslive::exceptionKey("com/acme/Billing", "a"), 31);
  stats().mapRequestKeyToHashKey(hitslive::exceptionKey("com/acme/Billing", "b"), 32);
  stats().requestResetSnapshot(hitslive::exceptionKey("com/acme/Billing", "a"));
  stats().requestResetSnapshot(hitslive::exceptionKey("com/acme/Billing", "b"));
  stats().resetHitCounts(ctx_.get());
  EXPECT_EQ(-1, stateOf(31));
  EXPECT_EQ(kFiltered, stateOf(32));
  EXPECT_EQ(kHandled, stateOf(33));
  EXPECT_EQ(2u, fill().occupied);
  stats().fixateHashKey(ctx_.get(), 31);
  EXPECT_EQ(kHandled, stateOf(31));
}

// The table takes the geometry of the mode handed over (an unknown mode is
// mode 0, as the agent takes it), and a new mode lays the keys held out
// again, each in its bucket of the new geometry, where the agent of that
// mode finds them.
TEST_F(RozGlobalTableLive, TheThreadMemoryModeGivesTheTablesGeometry) {
  const long long keys[] = {5, 5 + 4096, 5 + 8192 + 4096, -1};
  // Buckets 5 and 4095 of 4096; 5, 4101 and 8191 of 8192; four of more.
  struct Case {
    int mode;
    int buckets;
    int pairs;
    unsigned occupied;
  } cases[] = {{1, 8192, 4, 3}, {2, 16384, 8, 4}, {3, 32768, 8, 4},
               {7, 4096, 4, 2}, {-1, 4096, 4, 2}, {0, 4096, 4, 2}};
  for (long long key : keys) stats().fixateHashKey(ctx_.get(), key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    setMode(c.mode);
    ASSERT_EQ(static_cast<size_t>(2 * c.buckets * c.pairs), table().size());
    for (long long key : keys) EXPECT_EQ(kHandled, stateOf(key, c.buckets, c.pairs)) << key;
    stats().init(c.mode);
    const Fill f = fill();
    EXPECT_EQ(static_cast<unsigned>(c.buckets), f.total);
    EXPECT_EQ(c.occupied, f.occupied);
  }
}

}  // namespace
