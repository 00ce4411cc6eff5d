// A binding in two steps, on fake JNI tables: locating loads the class
// through Class.forName(name, false, null) and never looks it up by
// FindClass (which would run its initializer); the first late bind runs the
// initializer (FindClass) and looks the members up once; a class that is
// missing, whose initializer throws or that lacks a member is answered
// false, with no exception left pending and, once located, one log line.

#include "AppLogLines.h"
#include "FakeJni.h"

#include "jvm/classes/LateBinding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake JVM does with the probe class.
struct LateBindingRow {
  const char* name;
  bool present;        // Class.forName finds it
  bool initializerOk;  // FindClass (which initialises) succeeds
  bool memberPresent;  // its second member is there
  bool located;        // expected from locate
  bool bound;          // expected from bindLate
  size_t logLines;     // expected error lines
};

struct LateBindingJvm : fake::Jvm {
  LateBindingRow scenario{};
  int findProbe = 0, forNameCalls = 0, memberLookups = 0;

  LateBindingJvm() {
    jniTable.FindClass = [](JNIEnv*, const char* name) -> jclass {
      LateBindingJvm* jvm = self();
      if (std::strcmp(name, "java/lang/Class") == 0) return static_cast<jclass>(jvm->ref(10));
      ++jvm->findProbe;
      if (!jvm->scenario.present || !jvm->scenario.initializerOk) {
        jvm->pending = true;
        return nullptr;
      }
      return static_cast<jclass>(jvm->ref(30));
    };
    jniTable.GetStaticMethodID = [](JNIEnv*, jclass, const char* name, const char*) -> jmethodID {
      LateBindingJvm* jvm = self();
      if (std::strcmp(name, "forName") == 0) return reinterpret_cast<jmethodID>(0x10);
      ++jvm->memberLookups;
      if (std::strcmp(name, "second") == 0 && !jvm->scenario.memberPresent) {
        jvm->pending = true;
        return nullptr;
      }
      return reinterpret_cast<jmethodID>(std::strcmp(name, "first") == 0 ? 0x21 : 0x22);
    };
    jniTable.NewStringUTF = [](JNIEnv*, const char*) -> jstring {
      return static_cast<jstring>(self()->ref(20));
    };
    jniTable.CallStaticObjectMethodV = [](JNIEnv*, jclass, jmethodID, va_list) -> jobject {
      LateBindingJvm* jvm = self();
      ++jvm->forNameCalls;
      if (!jvm->scenario.present) {
        jvm->pending = true;
        return nullptr;
      }
      return jvm->ref(30);
    };
  }
  static LateBindingJvm* self() { return static_cast<LateBindingJvm*>(current()); }
};

// One probe class per row: a binding's statics are per type.
template <int N>
struct LateBindingProbe : Zor::Classes::LateClassBinding<LateBindingProbe<N>> {
  static constexpr const char* className = "ostrel/test/LateProbe";
  static constexpr const char* name = "LateProbe";
  static const std::vector<Zor::Classes::Member>& members() {
    static const std::vector<Zor::Classes::Member> list = {Zor::Classes::staticMethod("first", "()V"),
                                                           Zor::Classes::staticMethod("second", "()I")};
    return list;
  }
};

template <int N>
void runLateBindingRow(const LateBindingRow& row) {
  using P = LateBindingProbe<N>;
  SCOPED_TRACE(row.name);
  ostrel_test::CapturingApp app;
  LateBindingJvm jvm;
  jvm.scenario = row;
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  // Before it is located nothing binds.
  EXPECT_FALSE(P::bindLate(&ctx));
  EXPECT_EQ(jvm.findProbe, 0);

  EXPECT_EQ(P::locate(&ctx), row.located);
  // Located through Class.forName alone: the initializer has not run.
  EXPECT_EQ(jvm.forNameCalls, 1);
  EXPECT_EQ(jvm.findProbe, 0);
  EXPECT_FALSE(P::_initialized);
  EXPECT_FALSE(jvm.pending);

  EXPECT_EQ(P::bindLate(&ctx), row.bound);
  EXPECT_EQ(P::_initialized, row.bound);
  EXPECT_FALSE(jvm.pending);
  const int findsAfterFirst = jvm.findProbe;
  const int lookupsAfterFirst = jvm.memberLookups;
  EXPECT_EQ(findsAfterFirst, row.located ? 1 : 0);
  if (row.bound) {
    ASSERT_EQ(P::methods.size(), 2u);
    EXPECT_EQ(P::methods[0]->id(), reinterpret_cast<jmethodID>(0x21));
    EXPECT_EQ(P::methods[1]->id(), reinterpret_cast<jmethodID>(0x22));
  }
  // Asked again: the first outcome, with no JNI call and no new line.
  EXPECT_EQ(P::bindLate(&ctx), row.bound);
  EXPECT_EQ(jvm.findProbe, findsAfterFirst);
  EXPECT_EQ(jvm.memberLookups, lookupsAfterFirst);
  EXPECT_EQ(P::failed(), row.located && !row.bound);
  ASSERT_EQ(app.log.lines.size(), row.logLines);
  if (row.logLines > 0) {
    EXPECT_EQ(app.log.lines[0], "Failed to initialize LateProbe");
  }
  // The fake's references go with it; so do the wrappers made over them.
  for (Zor::Method* m : P::methods) delete m;
  P::methods.clear();
}

TEST(LateBinding, LocatesWithoutInitialisingAndBindsOnceAtFirstUse) {
  const LateBindingRow rows[] = {
      // name, present, initializer ok, member present, located, bound, log lines
      {"bound", true, true, true, true, true, 0},
      {"class missing", false, false, false, false, false, 0},
      {"initializer throws", true, false, true, true, false, 1},
      {"member missing", true, true, false, true, false, 1},
  };
  runLateBindingRow<0>(rows[0]);
  runLateBindingRow<1>(rows[1]);
  runLateBindingRow<2>(rows[2]);
  runLateBindingRow<3>(rows[3]);
}

TEST(LateBinding, NothingBindsWithoutAJniContext) {
  using P = LateBindingProbe<4>;
  ostrel_test::CapturingApp app;
  LateBindingJvm jvm;
  jvm.scenario = {"no context", true, true, true, true, true, 0};
  Zor::Context ctx(&jvm.jvmti, &jvm.jni);
  ASSERT_TRUE(P::locate(&ctx));
  EXPECT_FALSE(P::bindLate(nullptr));
  EXPECT_FALSE(P::failed());
  EXPECT_EQ(jvm.findProbe, 0);
  // A later caller with a context still binds.
  EXPECT_TRUE(P::bindLate(&ctx));
  EXPECT_TRUE(app.log.lines.empty());
  for (Zor::Method* m : P::methods) delete m;
  P::methods.clear();
}

}  // namespace
