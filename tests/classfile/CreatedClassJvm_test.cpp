// A class created from nothing must be accepted by the JDK's own tools: javap
// decodes it and a JVM loads and initialises it under full verification.
#include <gtest/gtest.h>

#include <filesystem>

#include "ClassTestSupport.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

using namespace RUD;

namespace {

namespace fs = std::filesystem;

const auto TIMEOUT = std::chrono::minutes(2);

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal checks need a function returning
// void: after a failed write the test is marked failed but the bytes still go to the caller.
std::vector<unsigned char> createGenerated() {
  // No methods are added, not even a constructor: the class is abstract and both interfaces are
  // markers, so it can be loaded and initialised as it is.
  Class c(49, "gen/Generated", ClassModifiers::Public | ClassModifiers::Super | ClassModifiers::Abstract);
  c.extends("java/lang/Object");
  c.implements("java/io/Serializable");
  c.implements("java/lang/Cloneable");
  // Static matters here: a JVM ignores ConstantValue on an instance field.
  const u2 constant = FieldModifiers::Public | FieldModifiers::Static | FieldModifiers::Final;
  c.fields.adder("ANSWER", "I", constant)->constantValue = Java::Int(42);
  // Needs more than 32 bits, so losing the high half would show. A long, like a double, also takes
  // two constant pool indices.
  c.fields.adder("BIG", "J", constant)->constantValue = Java::Long(-1234567890123LL);
  c.fields.adder("RATIO", "F", constant)->constantValue = Java::Float(1.5f);
  c.fields.adder("PI", "D", constant)->constantValue = Java::Double(3.25);
  c.fields.adder("NAME", "Ljava/lang/String;", constant)->constantValue = std::string("hello");
  // An empty string must still get its ConstantValue; without one the field would be null after
  // loading.
  c.fields.adder("EMPTY", "Ljava/lang/String;", constant)->constantValue = std::string("");
  // Has no constant, so it starts at the default that the load test expects, counter=0.
  c.fields.adder("counter", "I", FieldModifiers::Private | FieldModifiers::Static);
  c.sourceFile = "Generated.java";
  bool ok = false;
  std::vector<unsigned char> bytes = writeClass(c, &ok);
  EXPECT_TRUE(ok) << c.errorMessage();
  return bytes;
}

}  // namespace

TEST(CreatedClassJvm, JavapDecodesIt) {
  ostrel_test::TempDir dir;
  fs::create_directories(dir.path() + "/gen");
  const std::string file = dir.path() + "/gen/Generated.class";
  ASSERT_TRUE(ClassFiles::writeFile(file, createGenerated()));
  // -v prints the constants and the version, -p the private field counter.
  ostrel_test::ChildResult r =
      ostrel_test::runChild({std::string(OSTREL_JDK17_HOME) + "/bin/javap", "-v", "-p", file}, TIMEOUT);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string& out = r.out;
  // The newline after the bare "String" keeps that entry from matching the line for "hello".
  for (const char* expected :
       {"major version: 49",
        "public abstract class gen.Generated implements java.io.Serializable,java.lang.Cloneable",
        "ConstantValue: int 42", "ConstantValue: long -1234567890123l", "ConstantValue: float 1.5f",
        "ConstantValue: double 3.25d", "ConstantValue: String hello", "ConstantValue: String\n",
        "SourceFile: \"Generated.java\"", "private static int counter;"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

TEST(CreatedClassJvm, JavaLoadsItUnderFullVerification) {
  ostrel_test::TempDir dir;
  // The directory must mirror the package, since -cp looks up gen.Generated as
  // gen/Generated.class.
  fs::create_directories(dir.path() + "/gen");
  ASSERT_TRUE(ClassFiles::writeFile(dir.path() + "/gen/Generated.class", createGenerated()));
  const std::string loadCheck =
      std::string(OSTREL_SOURCE_DIR) + "/tests/classfile/fixtures/tools/LoadCheck.java";
  // Given a .java file, the launcher compiles and runs it in one step.
  ostrel_test::ChildResult r =
      ostrel_test::runChild({std::string(OSTREL_JDK17_HOME) + "/bin/java", "-Xverify:all", "-cp", dir.path(),
                             loadCheck, "gen.Generated"},
                            TIMEOUT);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The whole output is compared, so an extra or missing field fails too. Fields are expected by
  // name, capitals first, not in the order they were added.
  EXPECT_EQ(r.out,
            "loaded gen.Generated\n"
            "implements java.io.Serializable\n"
            "implements java.lang.Cloneable\n"
            "ANSWER=42\n"
            "BIG=-1234567890123\n"
            "EMPTY=\n"
            "NAME=hello\n"
            "PI=3.25\n"
            "RATIO=1.5\n"
            "counter=0\n");
}
