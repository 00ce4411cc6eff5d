// The agent's fields in JDK classes, on class files built here: the order
// and flags of the added fields, the widened Throwable fields, the static
// field's constant, a JDK without `backtrace`, unreadable bytes, and the
// Java version that decides java/lang/Class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classfile/Class.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/ClassFile.h"
#include "classfile/ConstPool.h"
#include "instrumentation/JavaIntrinsicManager.h"
#include "jvm/ClassBytes.h"
#include "platform/LogCapture.h"

namespace {

using ::testing::HasSubstr;

// A class file with the given private instance fields.
std::string jdkClass(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  RUD::Class cls(52, name, RUD::ClassModifiers(RUD::ClassModifiers::Public));
  cls.extends("java/lang/Object");
  for (const auto& f : fields)
    cls.fields.adder(f.first, f.second, RUD::FieldModifiers(RUD::FieldModifiers::Private));
  RUD::ClassBytesStream out;
  out << cls;
  // The length is passed explicitly because a class file holds zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size());
}

// A failed read is recorded as a test failure, but the model is still returned: the fatal ASSERT
// macros cannot be used in a function that returns a value. A caller that goes on to index fields
// should check the count first.
std::unique_ptr<RUD::Class> parse(const std::string& bytes) {
  std::unique_ptr<RUD::Class> cls(new RUD::Class());
  RUD::ClassBytesStream in(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  in >> *cls;
  EXPECT_FALSE(in.error);
  return cls;
}

// Members are built in declaration order and destroyed in reverse, so the log capture in app_
// exists before the manager and outlives it. The manager runs as Java 17, above the Java 11 limit
// for java/lang/Class.
struct IntrinsicsFixture : ::testing::Test {
  TestApplicationServices app_;
  int failures_ = 0;
  JavaIntrinsicManager manager_{17};
  void SetUp() override {
    manager_.setFailureHandler([this] { ++failures_; });
  }
  std::vector<std::string> lines() { return app_.capture().texts(); }
};

TEST_F(IntrinsicsFixture, ThreadGetsItsFieldsSortedAfterItsOwnAndTheStaticFlag) {
  std::string bytes = jdkClass("java/lang/Thread", {{"name", "Ljava/lang/String;"}, {"tid", "J"}});
  ASSERT_TRUE(manager_.onIntrinsicClassLoad("java/lang/Thread", bytes));
  auto cls = parse(bytes);
  // Two fields of its own, 66 added instance fields and one static: the class's own stay at 0 and
  // 1, the added ones fill 2 to 67, and the static flag comes last at 68.
  ASSERT_EQ(cls->fields.size(), 2u + 66u + 1u);
  EXPECT_EQ(cls->fields[0].name, "name");
  EXPECT_EQ(cls->fields[1].name, "tid");
  EXPECT_EQ(cls->fields[2].name, "amn$");
  EXPECT_EQ(cls->fields[2].descriptor, "Ljava/lang/String;");
  EXPECT_EQ(cls->fields[67].name, "wctxfi$");
  for (size_t i = 2; i < 68; ++i) {
    // 0x1001 is public (0x0001) plus synthetic (0x1000); the static field below adds 0x0008, which
    // gives 0x1009.
    EXPECT_EQ(cls->fields[i].modifiers.value, 0x1001) << cls->fields[i].name;
    // The order check starts at 3, because field 2 would be compared with tid, one of the class's
    // own. Strictly less also rules out two added fields of one name.
    if (i > 2) {
      EXPECT_LT(cls->fields[i - 1].name, cls->fields[i].name);
    }
  }
  const RUD::Field& ie = cls->fields[68];
  EXPECT_EQ(ie.name, "ie$");
  EXPECT_EQ(ie.descriptor, "Z");
  EXPECT_EQ(ie.modifiers.value, 0x1009);
  // The ConstantValue attribute names the int constant 0.
  ASSERT_EQ(ie.attributes.rawList.size(), 1u);
  EXPECT_EQ(ie.attributes.rawList[0].name, "ConstantValue");
  const RUD::Buffer& info = ie.attributes.rawList[0].info;
  // The attribute's content is a two-byte pool index, high byte first: bytes 01 02 would mean
  // entry 258.
  const uint16_t index = static_cast<uint16_t>(info.data[0] << 8 | info.data[1]);
  EXPECT_EQ(cls->pool.get<RUD::ConstantInteger>(index).value, 0u);
  EXPECT_EQ(failures_, 0);
}

TEST_F(IntrinsicsFixture, ThrowableIsWidenedAndAThrowableWithoutBacktraceWarnsOnce) {
  std::string full = jdkClass("java/lang/Throwable",
                              {{"backtrace", "Ljava/lang/Object;"}, {"detailMessage", "Ljava/lang/String;"}});
  ASSERT_TRUE(manager_.onIntrinsicClassLoad("java/lang/Throwable", full));
  auto cls = parse(full);
  ASSERT_EQ(cls->fields.size(), 10u);
  // The input field was plain private (0x0002); widening drops that bit, sets public, and for
  // backtrace adds transient (0x0080).
  EXPECT_EQ(cls->fields[0].modifiers.value, 0x0081);  // backtrace: public transient
  EXPECT_EQ(cls->fields[1].modifiers.value, 0x0001);  // detailMessage: public
  EXPECT_EQ(cls->fields[2].name, "exh$");
  EXPECT_EQ(cls->fields[9].name, "nc$");
  EXPECT_TRUE(lines().empty());

  std::string noBacktrace = jdkClass("java/lang/Throwable", {{"detailMessage", "Ljava/lang/String;"}});
  ASSERT_TRUE(manager_.onIntrinsicClassLoad("java/lang/Throwable", noBacktrace));
  auto changed = parse(noBacktrace);
  // One own field and the eight added: a missing field costs a warning, while the rest of the
  // change is still made and the failure handler is not called.
  EXPECT_EQ(changed->fields.size(), 9u);
  EXPECT_EQ(changed->fields[0].modifiers.value, 0x0001);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0],
              HasSubstr("Failed to modify intrinsic class: java/lang/Throwable (field: backtrace desc: "
                        "Ljava/lang/Object;)"));
  EXPECT_EQ(failures_, 0);
}

TEST_F(IntrinsicsFixture, UnreadableBytesAreLeftAloneAndSwitchTheAgentOff) {
  std::string bytes = "not a class file";
  // Unlike a missing field, an unparsable class counts as a failure: the result is false, the
  // handler runs once, and two lines are logged, the first with the reason.
  EXPECT_FALSE(manager_.onIntrinsicClassLoad("java/lang/ClassLoader", bytes));
  EXPECT_EQ(bytes, "not a class file");
  EXPECT_EQ(failures_, 1);
  const auto texts = lines();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0],
              HasSubstr("Failed to modify intrinsic class: java/lang/ClassLoader(RUD parsing error)"));
  EXPECT_THAT(texts[1], HasSubstr("Failed to modify intrinsic class: java/lang/ClassLoader"));
}

TEST_F(IntrinsicsFixture, AClassThatAlreadyCarriesAFieldDoesNotGetItTwice) {
  std::string bytes = jdkClass("java/lang/ThreadLocal", {});
  ASSERT_TRUE(manager_.onIntrinsicClassLoad("java/lang/ThreadLocal", bytes));
  // A retransformation hands the changed bytes back.
  ASSERT_TRUE(manager_.onIntrinsicClassLoad("java/lang/ThreadLocal", bytes));
  auto cls = parse(bytes);
  // The class starts without fields, so exactly one after two passes shows that the second pass
  // found pki$ present; a repeated name and descriptor would make the JVM reject the class.
  ASSERT_EQ(cls->fields.size(), 1u);
  EXPECT_EQ(cls->fields[0].name, "pki$");
}

TEST(JavaIntrinsicManagerTables, ClassIsIntrinsicFromJava11OnAndOthersAreLeftAlone) {
  TestApplicationServices app;
  JavaIntrinsicManager java10(10);
  JavaIntrinsicManager java11(11);
  EXPECT_FALSE(java10.isIntrinsic("java/lang/Class"));
  EXPECT_TRUE(java11.isIntrinsic("java/lang/Class"));
  for (const char* name :
       {"java/lang/Thread", "java/lang/Throwable", "java/lang/ClassLoader", "java/lang/ThreadLocal"}) {
    EXPECT_TRUE(java10.isIntrinsic(name)) << name;
  }
  std::string other = "any bytes";
  // True means that nothing failed, not that something changed. This text would not parse as a
  // class file, so it also shows that a class outside the table is not read.
  EXPECT_TRUE(java11.onIntrinsicClassLoad("java/lang/Object", other));
  EXPECT_EQ(other, "any bytes");
  std::string cls = jdkClass("java/lang/Class", {});
  EXPECT_TRUE(java10.onIntrinsicClassLoad("java/lang/Class", cls));
  EXPECT_EQ(parse(cls)->fields.size(), 0u);
}

}  // namespace

// In the class-file load hook the capture engine's rewrite comes first; when
// the fields cannot be added after it, the rewritten code would refer to
// fields that do not exist, so the class loads as it was received.
TEST_F(IntrinsicsFixture, AFailureDropsAnEarlierRewriteOfTheSameHook) {
  const std::string received = "received bytes";
  jint outLength = 0;
  unsigned char* outData = nullptr;
  Zor::ClassBytes bytes(nullptr, static_cast<int>(received.size()),
                        reinterpret_cast<const unsigned char*>(received.data()), &outLength, &outData);
  // Assigning a string replaces the current content while the object still knows the received
  // bytes; the unparsable text then makes the manager fail and go back to them.
  bytes = std::string("rewritten, not a class file");
  manager_.onIntrinsicClassLoad("java/lang/ClassLoader", bytes);
  EXPECT_EQ(bytes.asString(), received);
  EXPECT_EQ(failures_, 1);
}
