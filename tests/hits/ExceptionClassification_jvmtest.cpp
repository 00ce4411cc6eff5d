// The exception hit handler's classification on real throwables: the
// exception types (ignored classes added as they are prepared, subclasses
// included), the names of the ignored classes, the catch frame marked once,
// the detail message read from the field, and the thread's current
// throwable set by the handler.

#include "JvmTest.h"

#include "config/AgentSettings.h"
#include "hits/ExceptionHandler.h"
#include "hits/HitHandlerHelper.h"
#include "jvm/Class.h"
#include "jvm/Handles.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/Unsafe.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/VMClassesInitializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

class ExceptionClassification : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(jvmtest::env()->PushLocalFrame(64), 0);
    ctx_.reset(new Zor::Context(jvmtest::env()));
    // The bindings are made once per process, by the first suite that asks,
    // with the capture engine's classes, as the other suites of this JVM
    // expect them.
    AgentSettingsServices::rozEnabled = +[] { return true; };
    ASSERT_TRUE(Zor::VMClassesInitializer::init(ctx_.get()));
    ASSERT_TRUE(Zor::Unsafe::initialize(ctx_.get()));
    HitHandlerHelper::initUsefulOffsets(ctx_.get());
    ExceptionHandler::initExceptionTypes(ctx_.get());
  }
  void TearDown() override {
    JNIEnv* jni = jvmtest::env();
    EXPECT_FALSE(jni->ExceptionCheck());
    jni->PopLocalFrame(nullptr);
  }

  // An instance of cls made without a constructor (enough for type tests).
  jobject instanceOf(const char* cls) {
    JNIEnv* jni = jvmtest::env();
    jclass type = jni->FindClass(cls);
    EXPECT_NE(type, nullptr) << cls;
    return type != nullptr ? jni->AllocObject(type) : nullptr;
  }
  int typeOf(const char* cls) {
    Zor::Object object(ctx_.get(), instanceOf(cls), false);
    return ExceptionHandler::findExceptionType(object);
  }
  jobject withMessage(const char* message) {
    JNIEnv* jni = jvmtest::env();
    jclass cls = jni->FindClass("java/lang/IllegalStateException");
    jstring text = message != nullptr ? jni->NewStringUTF(message) : nullptr;
    return jni->NewObject(cls, jni->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V"), text);
  }

  std::unique_ptr<Zor::Context> ctx_;
};

TEST_F(ExceptionClassification, TypesInTheirOrderAndIgnoredClassesWithTheirSubclasses) {
  struct Row {
    const char* cls;
    int type;
  };
  const Row rows[] = {
      {"java/lang/Object", ExceptionHandler::TYPE_UNKNOWN},
      {"java/lang/String", ExceptionHandler::TYPE_UNKNOWN},
      {"java/lang/Throwable", ExceptionHandler::TYPE_THROWABLE},
      {"java/io/IOException", ExceptionHandler::TYPE_EXCEPTION},
      {"java/lang/IllegalStateException", ExceptionHandler::TYPE_RUNTIME_EXCEPTION},
      {"java/lang/StackOverflowError", ExceptionHandler::TYPE_ERROR},
      {"java/lang/AssertionError", ExceptionHandler::TYPE_ASSERTION_ERROR},
      // An Exception until its superclass is one of the ignored classes.
      {"java/nio/charset/MalformedInputException", ExceptionHandler::TYPE_EXCEPTION},
  };
  for (const Row& row : rows) EXPECT_EQ(typeOf(row.cls), row.type) << row.cls;
  Zor::Object none(ctx_.get(), nullptr, false);
  EXPECT_EQ(ExceptionHandler::findExceptionType(none), ExceptionHandler::TYPE_UNKNOWN);

  // Prepared: the class and its subclass are ignored, its superclass not.
  Zor::Class ignored(ctx_.get(), std::string("java/nio/charset/CharacterCodingException"), false);
  ASSERT_NE(ignored, Zor::Null);
  EXPECT_TRUE(ExceptionHandler::addIgnoredException(ignored));
  EXPECT_FALSE(ExceptionHandler::addIgnoredException(ignored)) << "known already";
  EXPECT_EQ(typeOf("java/nio/charset/CharacterCodingException"), ExceptionHandler::TYPE_IGNORED);
  EXPECT_EQ(typeOf("java/nio/charset/MalformedInputException"), ExceptionHandler::TYPE_IGNORED);
  EXPECT_EQ(typeOf("java/io/IOException"), ExceptionHandler::TYPE_EXCEPTION);
}

TEST_F(ExceptionClassification, OnlyTheThreeControlFlowNamesAreIgnored) {
  struct Row {
    const char* name;
    bool ignored;
  };
  const Row rows[] = {
      {"play/mvc/results/Result", true},
      {"org/jruby/exceptions/JumpException$FlowControlException", true},
      {"scala/runtime/NonLocalReturnControl", true},
      {"scala.runtime.NonLocalReturnControl", false},
      {"scala/runtime/NonLocalReturnControl$mcV$sp", false},
      {"play/mvc/results/Results", false},
      {"", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ExceptionHandler::isIgnoredException(row.name), row.ignored) << row.name;
}

TEST_F(ExceptionClassification, TheCatchFrameIsMarkedOnceAndTheThreadKnowsTheThrowable) {
  JNIEnv* jni = jvmtest::env();
  jclass owner = jni->FindClass("java/lang/Integer");
  jmethodID catching = jni->GetStaticMethodID(owner, "parseInt", "(Ljava/lang/String;)I");
  jmethodID other = jni->GetStaticMethodID(owner, "valueOf", "(I)Ljava/lang/Integer;");
  ASSERT_NE(catching, nullptr);
  ASSERT_NE(other, nullptr);
  Zor::Thread thread(ctx_.get());
  Zor::Object exception(ctx_.get(), withMessage("boom"), false);
  Zor::StackFrame catchFrame(ctx_.get(), nullptr, -1, Zor::ExFrameInfo(catching, 3));
  Zor::StackFrame sameMethod(ctx_.get(), nullptr, -1, Zor::ExFrameInfo(catching, 9));
  Zor::StackFrame otherMethod(ctx_.get(), nullptr, -1, Zor::ExFrameInfo(other, 0));
  DiagLogger trace(0, new std::stringstream());
  ExceptionHandler handler(thread, exception, catchFrame, trace, 0);

  EXPECT_EQ(handler.v5FrameType(otherMethod), ExceptionHandler::FRAME);
  EXPECT_EQ(handler.v5FrameType(sameMethod), ExceptionHandler::CATCH_FRAME);
  EXPECT_EQ(handler.v5FrameType(catchFrame), ExceptionHandler::FRAME) << "only the first frame of the method";
  EXPECT_TRUE(handler.abortShouldProcess(sameMethod));
  EXPECT_FALSE(handler.abortShouldProcess(otherMethod));

  // The short link goes to this throwable's message.
  jfieldID current = jni->GetFieldID(jni->FindClass("java/lang/Thread"), "tobj$", "Ljava/lang/Throwable;");
  ASSERT_NE(current, nullptr);
  jobject held = jni->GetObjectField(thread.reference(), current);
  EXPECT_TRUE(jni->IsSameObject(held, exception.reference()));
  jni->SetObjectField(thread.reference(), current, nullptr);
}

TEST_F(ExceptionClassification, TheDetailMessageIsReadFromTheFieldAndANullOneIsNone) {
  Zor::Thread thread(ctx_.get());
  Zor::StackFrame unknown(ctx_.get(), nullptr, -1, Zor::ExFrameInfo());
  DiagLogger trace(0, new std::stringstream());
  Zor::Object withText(ctx_.get(), withMessage("caf\xC3\xA9 at 7"), false);
  ExceptionHandler texted(thread, withText, unknown, trace, 0);
  std::string message = "stale";
  ASSERT_TRUE(texted.getDetailMessage(message));
  EXPECT_EQ(message, "caf\xC3\xA9 at 7");

  Zor::Object withoutText(ctx_.get(), withMessage(nullptr), false);
  ExceptionHandler silent(thread, withoutText, unknown, trace, 0);
  EXPECT_FALSE(silent.getDetailMessage(message));
  // A catch site not known yet: nothing to abort on, no frame to mark.
  EXPECT_FALSE(silent.abortShouldProcess(unknown));
  jvmtest::env()->SetObjectField(thread.reference(),
                                 jvmtest::env()->GetFieldID(jvmtest::env()->FindClass("java/lang/Thread"),
                                                            "tobj$", "Ljava/lang/Throwable;"),
                                 nullptr);
}

}  // namespace
