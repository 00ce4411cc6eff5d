// Frame ids and local-variable tables in a live JVM: the frame natives called
// from Java (bound to this binary's copy of the layer), a method handle's own
// frame index, the frame class's binding, and the locals of a live frame
// read through the method's local-variable table.

#include "JvmTest.h"
#include "LogLines.h"

#include "jvm/Configuration.h"
#include "jvm/FrameNatives.h"
#include "jvm/Loader.h"
#include "jvm/Local.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "platform/LocalStorageMap.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Loader ids as the agent numbers them: the bootstrap loader, then others.
struct TestLoaderIds : Zor::LoaderIdentifier {
  // Every loader but the bootstrap loader gets 4, so keys built with loader id 4 in these tests
  // match those that a Method of an application class computes for itself.
  int operator()(Zor::Loader& loader) override { return loader == Zor::Null ? -2 : 4; }
};

// Hands itself out as the logger object and counts creations against deletions in open, so a final
// 0 shows that each logger created was also given back. A logged stack is recorded just as the
// word "stack".
struct RecordingDiag : Zor::DiagLoggerCallback {
  std::vector<std::string> texts;
  int open = 0;
  void* createLoggerObject() override {
    ++open;
    return this;
  }
  void flushAndDeleteLoggerObject(void*) override { --open; }
  void logToDiag(void*, int value) override { texts.push_back(std::to_string(value)); }
  void logToDiag(void*, long long value) override { texts.push_back(std::to_string(value)); }
  void logToDiag(void*, const char* text) override { texts.push_back(text); }
  void logToDiag(void*, Zor::Stack&) override { texts.push_back("stack"); }
};

// The locals of the caller of Locals.inspect(), as "name:desc@slot=value";
// a read the JVM refused ends in "!" and the error the frame kept for it.
jstring JNICALL inspect(JNIEnv* env, jclass) {
  Zor::Context ctx(env);
  Zor::Thread thread(&ctx, 1);  // below the native's own frame
  Zor::Stack stack(&ctx, thread, 1, thread.depthOffset());
  std::unique_ptr<Zor::StackFrame> frame = stack.frame(0);
  Zor::LocalTable& table = frame->method().locals();
  // Checked before the loop, since a class compiled without local-variable information has no
  // table to walk.
  if (table == Zor::Null) return env->NewStringUTF("no table");
  std::ostringstream out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    Zor::Local& local = *it;
    out << local.name() << ":" << local.desc() << "@" << local.index() << "=";
    // The first letter of the descriptor picks the overload of get(), because the JVM reads each
    // kind of slot by its own call. Whatever is not I, J, F or D is read as a reference, so the
    // inspected Java methods should declare locals of those kinds only.
    const char kind = local.desc()[0];
    bool ok = false;
    if (kind == 'I') {
      int v = 0;
      ok = frame->get(local.index(), &v, local.extraData());
      out << v;
    } else if (kind == 'J') {
      long long v = 0;
      ok = frame->get(local.index(), &v, local.extraData());
      out << v;
    } else if (kind == 'F') {
      float v = 0;
      ok = frame->get(local.index(), &v, local.extraData());
      out << v;
    } else if (kind == 'D') {
      double v = 0;
      ok = frame->get(local.index(), &v, local.extraData());
      out << v;
    } else {
      Zor::Object v(&ctx);
      ok = frame->get(local.index(), local.extraData(), &v);
      jobject ref = v.reference();
      jclass stringClass = env->FindClass("java/lang/String");
      // The null test has to come first: JNI's IsInstanceOf answers true for a null reference, and
      // GetStringUTFChars would then be given null. A null value prints nothing after the "=".
      if (ref != nullptr && env->IsInstanceOf(ref, stringClass)) {
        const char* chars = env->GetStringUTFChars(static_cast<jstring>(ref), nullptr);
        out << chars;
        env->ReleaseStringUTFChars(static_cast<jstring>(ref), chars);
      } else if (ref != nullptr && kind == '[') {
        out << "length " << env->GetArrayLength(static_cast<jarray>(ref));
      }
      // Done in each round, so that local references do not pile up with the number of locals.
      env->DeleteLocalRef(stringClass);
    }
    // "!" marks a refused read. "?" marks a read that succeeded while the frame still reports an
    // error, which would mean that an earlier refusal was not cleared.
    if (!ok) out << "!" << frame->lastReadError();
    if (ok && frame->lastReadError() != JVMTI_ERROR_NONE) out << "?" << frame->lastReadError();
    out << ";";
  }
  return env->NewStringUTF(out.str().c_str());
}

class Frames : public ::testing::Test {
 protected:
  // Runs once for the suite, as the VM instance and the registered natives are shared by the whole
  // process. The tests therefore compare against earlier counts and sizes rather than expect fresh
  // ones.
  static void SetUpTestSuite() {
    Zor::VM::Instance* vm = Zor::VM::Instance::inst();
    // Static, because the identifier is still needed after this function returns, when a Method
    // looks up its frame index by loader.
    static TestLoaderIds ids;
    vm->enableExperimentalMode(nullptr, &ids);
    vm->enableTools();
    Zor::Context ctx(jvmtest::env());
    vm->initialize(&ctx);
    JNIEnv* jni = jvmtest::env();
    // The natives reach this binary's copy of the layer, whose state the
    // tests can see; the JVM would find the same names among the agent's
    // exports.
    jclass frameClass = jni->FindClass("com/dunmere/lorvik/agent/a/zor/f/v2/F");
    // The casts are needed because JNINativeMethod declares its name and signature as plain char
    // pointers. Each signature must match the Java declaration exactly, or RegisterNatives fails
    // and the suite stops here.
    JNINativeMethod natives[] = {
        {const_cast<char*>("gFI"), const_cast<char*>("(ILjava/lang/String;)I"),
         reinterpret_cast<void*>(&Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI)},
        {const_cast<char*>("fFL2"), const_cast<char*>("(ZJ)V"),
         reinterpret_cast<void*>(&Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2)},
        {const_cast<char*>("rLT"),
         const_cast<char*>("(Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;I)V"),
         reinterpret_cast<void*>(&Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT)},
        {const_cast<char*>("sCHIC"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC)},
    };
    ASSERT_EQ(jni->RegisterNatives(frameClass, natives, 4), JNI_OK);
    jclass locals = jni->FindClass("ostrel/test/Locals");
    ASSERT_NE(locals, nullptr);
    JNINativeMethod inspector[] = {{const_cast<char*>("inspect"), const_cast<char*>("()Ljava/lang/String;"),
                                    reinterpret_cast<void*>(&inspect)}};
    ASSERT_EQ(jni->RegisterNatives(locals, inspector, 1), JNI_OK);
  }

  void SetUp() override { Zor::VM::Instance::inst()->registerLogCallback(&log_); }
  void TearDown() override {
    // The flag and the setting outlive a test, and a failed ASSERT leaves the test body early, so
    // both are reset here as well. With "inm$" left on, the natives would refuse the next test's
    // calls.
    setThreadField("inm$", false);
    // log_ belongs to the fixture and is destroyed after this, so the instance must let go of it
    // first.
    Zor::VM::Instance::inst()->registerLogCallback(nullptr);
    Zor::VM::Instance::inst()->config()->setLogDiagLogs(false);
  }

  // A key no other test asks for.
  static std::string key(const std::string& method) {
    return std::string("ostrel/test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "." + method + "()V";
  }
  // Goes through the Java method FrameIds.one rather than calling the C++ function, so the native
  // binding and the gate are tested too. Unlike the registry, which answers 0 when no id can be
  // given, this path answers -1.
  int gFI(int loaderId, const std::string& methodKey) {
    jclass cls = jni_->FindClass("ostrel/test/FrameIds");
    jstring text = jni_->NewStringUTF(methodKey.c_str());
    jint id = jni_->CallStaticIntMethod(cls, jni_->GetStaticMethodID(cls, "one", "(ILjava/lang/String;)I"),
                                        loaderId, text);
    // An exception left pending would make the JNI calls that follow invalid, so it is reported
    // where it arises.
    EXPECT_FALSE(jni_->ExceptionCheck());
    jni_->DeleteLocalRef(text);
    jni_->DeleteLocalRef(cls);
    return id;
  }
  void frameList(bool hitStatistics, long long value) {
    jclass cls = jni_->FindClass("ostrel/test/FrameIds");
    jni_->CallStaticVoidMethod(cls, jni_->GetStaticMethodID(cls, "frameList", "(ZJ)V"),
                               hitStatistics ? JNI_TRUE : JNI_FALSE, static_cast<jlong>(value));
    EXPECT_FALSE(jni_->ExceptionCheck());
    jni_->DeleteLocalRef(cls);
  }
  void setThreadField(const char* name, bool value) { setThreadField(name, "Z", value ? 1 : 0); }
  // Sets a field on the java.lang.Thread object of the calling thread. The fields used here are
  // not part of the JDK's own Thread class, so the class must have been given them before the
  // tests run. Only the signature's first letter is looked at: Z writes a boolean, anything else
  // an int.
  void setThreadField(const char* name, const char* sig, int value) {
    jclass threadClass = jni_->FindClass("java/lang/Thread");
    jobject current = jni_->CallStaticObjectMethod(
        threadClass, jni_->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    ASSERT_FALSE(jni_->ExceptionCheck());
    jfieldID field = jni_->GetFieldID(threadClass, name, sig);
    if (sig[0] == 'Z')
      jni_->SetBooleanField(current, field, value != 0 ? JNI_TRUE : JNI_FALSE);
    else
      jni_->SetIntField(current, field, value);
    jni_->DeleteLocalRef(current);
    jni_->DeleteLocalRef(threadClass);
  }
  jmethodID sampleMethod() {
    jclass cls = jni_->FindClass("ostrel/test/Locals");
    jmethodID id = jni_->GetStaticMethodID(cls, "sample", "(IJDFLjava/lang/Object;[I)Ljava/lang/String;");
    // The method id stays valid without this reference, for as long as the class is loaded.
    jni_->DeleteLocalRef(cls);
    return id;
  }

  JNIEnv* jni_ = jvmtest::env();
  ostrel_test::LogLines log_;
};

}  // namespace

TEST_F(Frames, ManyJavaThreadsAskingOneKeyGetOneId) {
  // Earlier tests have already filled slots in this shared table, so growth is measured from here.
  const int before = Zor::Method::localTables->size();
  jclass cls = jni_->FindClass("ostrel/test/FrameIds");
  jstring text = jni_->NewStringUTF(key("shared").c_str());
  auto ids = static_cast<jintArray>(jni_->CallStaticObjectMethod(
      cls, jni_->GetStaticMethodID(cls, "together", "(IILjava/lang/String;)[I"), 16, 4, text));
  ASSERT_FALSE(jni_->ExceptionCheck());
  std::vector<jint> got(16);
  jni_->GetIntArrayRegion(ids, 0, 16, got.data());
  std::set<jint> distinct(got.begin(), got.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_GT(*distinct.begin(), 0);
  // Sixteen requests, one new slot: the threads that came second reused the id instead of
  // allocating.
  EXPECT_EQ(Zor::Method::localTables->size(), before + 1);
  // A later request on this thread, and the registry itself, agree.
  EXPECT_EQ(gFI(4, key("shared")), *distinct.begin());
  EXPECT_EQ(Zor::generateFrameIndex(4, key("shared")), *distinct.begin());
  // Another loader id is another method.
  EXPECT_NE(gFI(5, key("shared")), *distinct.begin());
  jni_->DeleteLocalRef(ids);
  jni_->DeleteLocalRef(text);
  jni_->DeleteLocalRef(cls);
}

TEST_F(Frames, AMethodHandleFindsItsFrameIdAndARevertGivesANewOne) {
  // The real key of the method: class name, method name and descriptor. It has to equal what
  // Method builds from the jmethodID, otherwise the handle would not find the id requested through
  // gFI. Tests that use key() cannot touch it, so the method starts without an id.
  const std::string methodKey = "ostrel/test/Locals.sample(IJDFLjava/lang/Object;[I)Ljava/lang/String;";
  Zor::Context ctx(jni_);
  {
    Zor::Method before(&ctx, sampleMethod());
    EXPECT_EQ(before.frameIndex(), -1);
    EXPECT_FALSE(before.hasValidFrame());
  }
  // The application class loader: id 4 from the registered identifier.
  const int id = gFI(4, methodKey);
  ASSERT_GT(id, 0);
  Zor::Method method(&ctx, sampleMethod());
  EXPECT_EQ(method.frameIndex(), id - 1);
  EXPECT_TRUE(method.hasValidFrame());
  Zor::registerLocalsTable(id, -2);
  // The id is still there, but the failed locals table makes the frame unusable. Code -2 comes
  // back as 202.
  EXPECT_FALSE(method.hasValidFrame());
  EXPECT_EQ(Zor::Method::localsErrorCode(method.frameIndex()), 202);

  Zor::Method::revertFrameIds({Zor::Method::convertToFrameIndexKey(4, methodKey)});
  // The same handle that reported id - 1 now reports -1, and further down the new index. A Method
  // must therefore follow the registry and not hold on to the index it found first.
  EXPECT_EQ(method.frameIndex(), -1);
  // A fresh allocation (the freed slot may come back), without the old code.
  const int again = gFI(4, methodKey);
  EXPECT_GT(again, 0);
  EXPECT_EQ(method.frameIndex(), again - 1);
  EXPECT_TRUE(method.hasValidFrame());
}

TEST_F(Frames, GateStopsTheNativesWhileTheThreadInitializesItsNatives) {
  setThreadField("inm$", true);
  EXPECT_EQ(gFI(4, key("blocked")), -1);
  // Compared as text after the two calls, which covers both counters at once.
  const std::string counters = Zor::VM::Instance::inst()->fflStatToString();
  frameList(false, 1);
  frameList(true, 1);
  EXPECT_EQ(Zor::VM::Instance::inst()->fflStatToString(), counters);
  setThreadField("inm$", false);
  // The registry was not touched: the key has no cell.
  EXPECT_EQ(Zor::Method::frameIndexForKey(Zor::Method::convertToFrameIndexKey(4, key("blocked"))), -1);
  // With the flag cleared the same key gets an id, so the refusal left no trace that would block
  // it.
  EXPECT_GT(gFI(4, key("blocked")), 0);
}

TEST_F(Frames, NoKeyOrNoSlotGivesNoFrameId) {
  jclass cls = jni_->FindClass("ostrel/test/FrameIds");
  EXPECT_EQ(jni_->CallStaticIntMethod(cls, jni_->GetStaticMethodID(cls, "one", "(ILjava/lang/String;)I"), 4,
                                      static_cast<jstring>(nullptr)),
            -1);
  EXPECT_FALSE(jni_->ExceptionCheck());
  jni_->DeleteLocalRef(cls);
  // No table of locals codes: the registry cannot add a slot.
  ZizoDude::GrowablePointersArray* tables = Zor::Method::localTables;
  // Takes the table away for one call. The checks before it is put back must not end the test
  // early, or all later tests would run without a table; gFI uses only EXPECT checks.
  Zor::Method::localTables = nullptr;
  EXPECT_EQ(gFI(4, key("unplaced")), -1);
  Zor::Method::localTables = tables;
  const std::string line = "E0 Unable to allocate a frame id for method: " +
                           std::to_string(Zor::Method::convertToFrameIndexKey(4, key("unplaced")));
  // Exactly one line, so a single failed request must not log twice.
  EXPECT_EQ(jvmtest::count(log_.lines, line), 1);
  // The failure is not remembered: a later request gets an id.
  EXPECT_GT(gFI(4, key("unplaced")), 0);
}

TEST_F(Frames, FrameIdsAreLoggedWhenAsked) {
  Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  config->setLogFrameIds(true);
  const int id = gFI(4, key("logged"));
  config->setLogFrameIds(false);
  EXPECT_EQ(
      log_.lines,
      (std::vector<std::string>{"I0 FrameId = " + std::to_string(id) + ", generated for method: " +
                                std::to_string(Zor::Method::convertToFrameIndexKey(4, key("logged")))}));
}

TEST_F(Frames, FrameListCallsAreCountedByKind) {
  // The counters run for the whole process, so the test checks differences: two plain calls add 2
  // to the first, one hit-statistics call adds 1 to the second.
  const int frames = Zor::VM::_frameCallsCounter.load();
  const int hits = Zor::VM::_hitStatsCallsCounter.load();
  frameList(false, 5);
  frameList(false, 6);
  // -8589934593 is -(2^33 + 1), too large for 32 bits, so it passes the native's long argument at
  // more than int width.
  frameList(true, -8589934593LL);
  EXPECT_EQ(Zor::VM::_frameCallsCounter.load(), frames + 2);
  EXPECT_EQ(Zor::VM::_hitStatsCallsCounter.load(), hits + 1);
  EXPECT_EQ(Zor::VM::Instance::inst()->fflStatToString(),
            "fFL: F: " + std::to_string(frames + 2) + ", HS: " + std::to_string(hits + 1));
}

TEST_F(Frames, FrameListWritesTheCorruptStateReasonToDiagnostics) {
  RecordingDiag diag;
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  vm->registerDiagLoggerCallback(&diag);
  // Three calls, of which just the last may write: the first runs with diagnostics off, the second
  // with no reason set on the thread. The expected texts at the end hold one entry pair for that
  // reason.
  frameList(false, 1);  // diagnostics off
  vm->config()->setLogDiagLogs(true);
  frameList(false, 1);  // no reason set
  setThreadField("cSR$", "I", 2);
  frameList(true, 1);
  // TearDown does not reset this field, so it is cleared here to keep the reason out of later
  // tests.
  setThreadField("cSR$", "I", 0);
  // diag lives on this function's stack and must be unregistered before the function returns.
  vm->registerDiagLoggerCallback(nullptr);
  EXPECT_EQ(diag.texts, (std::vector<std::string>{"Fixed Frame List Reason: ", "In Filter Frame"}));
  EXPECT_EQ(diag.open, 0);
}

TEST_F(Frames, UnusedNativesReturnAtOnce) {
  jclass cls = jni_->FindClass("ostrel/test/FrameIds");
  jni_->CallStaticVoidMethod(cls, jni_->GetStaticMethodID(cls, "unused", "()V"));
  EXPECT_FALSE(jni_->ExceptionCheck());
  jni_->DeleteLocalRef(cls);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(Frames, FrameClassIsBoundByTheSecondStage) {
  using Zor::Classes::__Frame;
  ASSERT_TRUE(__Frame::_initialized);
  // The sizes are asserted, not merely expected, because the lines below index into the list.
  ASSERT_EQ(__Frame::methods.size(), 3u);
  ASSERT_EQ(__Frame::fields.size(), 3u);
  EXPECT_NE(__Frame::methods[0]->id(), nullptr);
  EXPECT_TRUE(__Frame::methods[0]->isStatic());
  EXPECT_FALSE(__Frame::methods[1]->isStatic());
  EXPECT_NE(__Frame::methods[2]->id(), nullptr);
  // An offset of 0 would point into the object's header, where no field can lie, so it would mean
  // the field was not resolved.
  for (Zor::Field* field : __Frame::fields) EXPECT_GT(field->offset(), 0);
}

TEST_F(Frames, LocalsOfALiveFrameAreReadThroughTheTable) {
  jclass cls = jni_->FindClass("ostrel/test/Locals");
  jstring text = jni_->NewStringUTF("hello");
  jintArray array = jni_->NewIntArray(3);
  // The arguments go through C varargs, which convert nothing to the Java types: the casts give
  // each integer its proper width, and a float has to travel as a double. 2.5 and 1.25 are exact
  // in binary, so they print without rounding.
  auto result = static_cast<jstring>(jni_->CallStaticObjectMethod(cls, sampleMethod(), static_cast<jint>(7),
                                                                  static_cast<jlong>(-8589934593LL), 2.5,
                                                                  static_cast<double>(1.25f), text, array));
  ASSERT_FALSE(jni_->ExceptionCheck());
  const char* chars = jni_->GetStringUTFChars(result, nullptr);
  // Parameters first (long and double take two slots), then the local.
  EXPECT_STREQ(chars,
               "i:I@0=7;l:J@1=-8589934593;d:D@3=2.5;f:F@5=1.25;o:Ljava/lang/Object;@6=hello;a:[I@7=length 3;"
               "sum:J@8=-8589934586;");
  jni_->ReleaseStringUTFChars(result, chars);
  jni_->DeleteLocalRef(result);
  jni_->DeleteLocalRef(array);
  jni_->DeleteLocalRef(text);
  jni_->DeleteLocalRef(cls);
}

// At the end of a local's range, where the branch past its block lands,
// HotSpot holds the slot as no reference and refuses the read, whichever
// way the method came: the frame keeps the refusal's error.
TEST_F(Frames, AReadTheJvmRefusesKeepsItsErrorOnTheFrame) {
  jclass cls = jni_->FindClass("ostrel/test/Locals");
  jmethodID skipped = jni_->GetStaticMethodID(cls, "skipped", "(I)Ljava/lang/String;");
  ASSERT_NE(skipped, nullptr);
  // The argument chooses the path through the Java method, and both paths must end in the same
  // refusal.
  for (jint fill : {1, 0}) {
    auto result = static_cast<jstring>(jni_->CallStaticObjectMethod(cls, skipped, fill));
    ASSERT_FALSE(jni_->ExceptionCheck());
    const char* chars = jni_->GetStringUTFChars(result, nullptr);
    // Nothing stands between "=" and "!" because the reference stayed null. The read of fill comes
    // next and succeeds without a "?", so the error kept for gone is cleared by a later good read.
    EXPECT_EQ(std::string(chars), "gone:Ljava/lang/String;@1=!" + std::to_string(JVMTI_ERROR_TYPE_MISMATCH) +
                                      ";fill:I@0=" + std::to_string(fill) + ";");
    jni_->ReleaseStringUTFChars(result, chars);
    jni_->DeleteLocalRef(result);
  }
  jni_->DeleteLocalRef(cls);
}

TEST_F(Frames, AClassWithoutLocalsInformationHasNoTable) {
  Zor::Context ctx(jni_);
  jclass cls = jni_->FindClass("ostrel/test/FrameIds");
  Zor::Method method(&ctx, jni_->GetStaticMethodID(cls, "one", "(ILjava/lang/String;)I"));
  EXPECT_TRUE(method.locals() == Zor::Null);
  // Without a table the count is -1, which keeps "unknown" apart from a method with 0 such locals.
  EXPECT_EQ(method.numOfSyntethicLocals(), -1);
  EXPECT_TRUE(method.locals() == Zor::Null);
  // Three questions but one error line: the failed lookup is remembered, and the JVM is not asked
  // again. 101 is JVMTI_ERROR_ABSENT_INFORMATION, the answer for a class file without
  // local-variable tables.
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{"E0 Unable to get local variable table of method: "
                                      "Lostrel/test/FrameIds;;one(ILjava/lang/String;)I. Error Code: "
                                      "101"}));
  jni_->DeleteLocalRef(cls);
}
