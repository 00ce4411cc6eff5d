// Malformed classes the JVM would refuse: both readers refuse them alike, and
// every refusal, of a read or of a write, says why. What the JVM takes, both
// readers take.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CodeSupport.h"
#include "classfile/ClassParser.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

using RUD::Class;
using RUD::ClassBytesStream;
using RUD::CodeVisitor;
using RUD::ConstPool;
using RUD::Context;

namespace {

typedef std::vector<unsigned char> Bytes;

// ldc #index, pop, return: the index is patched in by the caller.
Bytes classLoading(unsigned index) {
  CodeParts parts({0x13, 0, 0, 0x57, 0xB1});
  parts.prepare = [index](Class& c, Bytes& code) {
    unsigned i = index != 0 ? index : static_cast<unsigned>(c.pool.addString("x"));
    code[1] = static_cast<unsigned char>(i >> 8);
    code[2] = static_cast<unsigned char>(i);
  };
  return classWithCode(parts);
}

size_t poolEnd(const Bytes& bytes) {
  ClassBytesStream s(bytes);
  s.seekTo(8);
  Context ctx;
  ConstPool pool(&ctx);
  s >> pool;
  return static_cast<size_t>(s.getPosition());
}

Bytes cut(const Bytes& b, size_t length) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length));
}

// Where a "Code" attribute whose content disagrees with its length sits.
enum class StrayCodePlace { OnField, OnClass, InsideCode, OwnCodeOfMethod };

// A class with a static int field "f" and a static method "m" that returns,
// and a 16-byte "Code" attribute in the given place whose code length says
// 0xFFFFFF03 bytes.
Bytes classWithStrayCode(const std::string& name, StrayCodePlace place) {
  const Bytes stray = {0x00, 0x02, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0x03,
                       0x12, 0x08, 0x57, 0x2A, 0xB1, 0x00, 0x00, 0x00};
  Class c(52, name, RUD::ClassModifiers::Public | RUD::ClassModifiers::Super);
  c.extends("java/lang/Object");
  RUD::Field* f = c.fields.adder("f", "I", RUD::FieldModifiers::Static);
  RUD::Method* m = c.methods.adder("m", "()V", RUD::MethodModifiers::Static);
  Bytes code;
  putU2(code, 0);  // max_stack
  putU2(code, 0);  // max_locals
  putU4(code, 1);
  code.push_back(0xB1);  // return
  putU2(code, 0);        // no handlers
  putU2(code, place == StrayCodePlace::InsideCode ? 1 : 0);
  if (place == StrayCodePlace::InsideCode) {
    putU2(code, static_cast<unsigned>(c.pool.addUtf8("Code")));
    putU4(code, static_cast<unsigned>(stray.size()));
    code.insert(code.end(), stray.begin(), stray.end());
  }
  const Bytes& own = place == StrayCodePlace::OwnCodeOfMethod ? stray : code;
  m->attributes.rawList.adder("Code")->info.set(own.data(), static_cast<unsigned>(own.size()));
  if (place == StrayCodePlace::OnField) {
    f->attributes.rawList.adder("Code")->info.set(stray.data(), static_cast<unsigned>(stray.size()));
  } else if (place == StrayCodePlace::OnClass) {
    c.attributes.rawList.adder("Code")->info.set(stray.data(), static_cast<unsigned>(stray.size()));
  }
  return writeClass(c);
}

}  // namespace

TEST(Refusals, MalformedClassesAreRefusedByBothReadersWithAReason) {
  const Bytes good = classLoading(0);
  const size_t pool = poolEnd(good);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes poolCountZero = good;
  poolCountZero[8] = poolCountZero[9] = 0;
  Bytes unknownTag = good;
  unknownTag[10] = 2;

  struct Case {
    std::string what;
    Bytes bytes;
    std::string message;  // expected exactly from both readers when not empty
  };
  std::vector<Case> cases = {
      {"trailing byte", trailing,
       "Extra bytes at the end of class file: 1 after offset " + std::to_string(good.size()) + "."},
      {"pool count 0", poolCountZero, "Illegal constant pool size 0."},
      {"unknown pool tag", unknownTag, ""},
  };
  const size_t methods = pool + 6 + 2 + 2;
  // A Code attribute one byte longer than its content.
  Bytes longCode = good;
  longCode[methods + 15] += 1;
  longCode.insert(longCode.end() - 2, 0);
  cases.push_back({"Code longer than its content", longCode, ""});
  // Every structural boundary, and one byte short of it: magic, version,
  // pool count, pool, header, interfaces, fields, method count, method
  // header, Code header, Code body, class attribute count.
  for (size_t at : {size_t(4), size_t(8), size_t(10), pool, pool + 6, pool + 8, methods, methods + 2,
                    methods + 10, methods + 16, good.size() - 2}) {
    cases.push_back({"cut at " + std::to_string(at), cut(good, at), ""});
    cases.push_back({"cut at " + std::to_string(at - 1), cut(good, at - 1), ""});
  }
  for (const Case& c : cases) {
    bool ok = true;
    auto k = readClass(c.bytes, &ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(k->errorMessage().empty()) << c.what;
    ClassParser parser;
    std::unique_ptr<ClassFile> f(parser.parse(c.bytes.data(), c.bytes.size()));
    EXPECT_FALSE(f) << c.what;
    EXPECT_FALSE(parser.errorMessage().empty()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(k->errorMessage(), c.message) << c.what;
      EXPECT_EQ(parser.errorMessage(), c.message) << c.what;
    }
  }
  // The intact class reads in both, with no message.
  bool ok = false;
  auto k = readClass(good, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(k->errorMessage(), "");
  ClassParser parser;
  EXPECT_TRUE(std::unique_ptr<ClassFile>(parser.parse(good.data(), good.size())));
}

// An operand naming no constant of its kind is a fault of the class, not a
// full pool; the write is refused and says which method.
TEST(Refusals, OperandIndexOutsideThePoolRefusesTheWriteWithItsPlace) {
  for (unsigned index : {0xFFFFu, 0x7000u}) {
    bool ok = false;
    auto k = readClass(classLoading(index), &ok);
    ASSERT_TRUE(ok);
    CodeVisitor head;
    k->methods[0].code->visit(head, RUD::Code::Rewrite);
    writeClass(*k, &ok);
    EXPECT_FALSE(ok) << index;
    EXPECT_EQ(k->errorMessage(),
              "Cannot decode the code of method m()V: a constant load names no loadable "
              "constant at pool index " +
                  std::to_string(index) + ".")
        << index;
  }
  // Any other operand: the writer says where, and does not blame the pool.
  CodeParts parts({0xB2, 0x70, 0x00, 0x57, 0xB1});  // getstatic #0x7000, pop, return
  {
    bool ok = false;
    auto k = readClass(classWithCode(parts), &ok);
    ASSERT_TRUE(ok);
    CodeVisitor head;
    k->methods[0].code->visit(head, RUD::Code::Rewrite);
    writeClass(*k, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(k->errorMessage(),
              "Failed to add Get field instruction in method m()V at offset 0: no constant of that kind at "
              "its index.");
  }
  // The same code with its constant in the pool rewrites and writes.
  bool ok = false;
  auto k = readClass(classLoading(0), &ok);
  CodeVisitor head;
  ASSERT_TRUE(k->methods[0].code->visit(head, RUD::Code::Rewrite));
  writeClass(*k, &ok);
  EXPECT_TRUE(ok) << k->errorMessage();
}

// A stack-map frame larger than max_locals (the JVM refuses it) ends the
// decoding with a reason, before the frame is handed to any visitor.
TEST(Refusals, AFrameBeyondMaxLocalsEndsTheDecoding) {
  for (unsigned locals : {4u, 5u}) {
    Bytes table;
    putU2(table, 1);
    table.push_back(255);  // full_frame at offset 1
    putU2(table, 1);
    putU2(table, locals);
    for (unsigned i = 0; i < locals; ++i) table.push_back(1);  // int
    putU2(table, 0);
    CodeParts parts({0x00, 0xB1}, {}, {{"StackMapTable", table}});  // max_locals is 4
    bool ok = false;
    auto k = readClass(classWithCode(parts), &ok);
    ASSERT_TRUE(ok);
    CodeVisitor head;
    EXPECT_EQ(k->methods[0].code->visit(head, RUD::Code::Rewrite), locals <= 4) << locals;
    EXPECT_EQ(
        k->errorMessage(),
        locals <= 4
            ? ""
            : "Cannot decode the code of method m()V at offset 1: its stack-map frame exceeds the method's "
              "max_locals or max_stack.")
        << locals;
  }
}

// The JVM checks a Code attribute against its length only as a method's own
// attribute; on a field, on the class or inside a Code attribute it skips it
// by its length, as any attribute it does not expect there. Both readers take
// such a class, and the full reader writes it back unchanged.
TEST(Refusals, ACodeAttributeOutsideAMethodIsTakenByItsLengthInBothReaders) {
  const struct {
    const char* what;
    StrayCodePlace place;
    bool taken;
  } cases[] = {
      {"on a field", StrayCodePlace::OnField, true},
      {"on the class", StrayCodePlace::OnClass, true},
      {"inside a method's Code", StrayCodePlace::InsideCode, true},
      {"a method's own", StrayCodePlace::OwnCodeOfMethod, false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = classWithStrayCode("A", c.place);
    bool ok = false;
    auto k = readClass(bytes, &ok);
    EXPECT_EQ(ok, c.taken) << c.what << ": " << k->errorMessage();
    ClassParser parser;
    std::unique_ptr<ClassFile> f(parser.parse(bytes.data(), bytes.size()));
    EXPECT_EQ(f != nullptr, c.taken) << c.what << ": " << parser.errorMessage();
    if (!c.taken) {
      EXPECT_NE(k->errorMessage(), "") << c.what;
      EXPECT_NE(parser.errorMessage(), "") << c.what;
      continue;
    }
    EXPECT_EQ(writeClass(*k), bytes) << c.what;
    if (f) {
      EXPECT_EQ(f->fieldsCount, 1) << c.what;
      EXPECT_EQ(f->methodsCount, 1) << c.what;
    }
  }
}

// The same classes, loaded by a JVM under full verification.
TEST(Refusals, TheJvmLoadsAClassWithACodeAttributeOutsideAMethod) {
  ostrel_test::TempDir dir;
  const struct {
    const char* name;
    StrayCodePlace place;
  } classes[] = {
      {"StrayCodeOnField", StrayCodePlace::OnField},
      {"StrayCodeOnClass", StrayCodePlace::OnClass},
      {"StrayCodeInsideCode", StrayCodePlace::InsideCode},
  };
  std::vector<std::string> command = {
      std::string(OSTREL_JDK17_HOME) + "/bin/java", "-Xverify:all", "-cp", dir.path(),
      std::string(OSTREL_SOURCE_DIR) + "/tests/classfile/fixtures/tools/LoadCheck.java"};
  std::string expected;
  for (const auto& c : classes) {
    ASSERT_TRUE(
        ClassFiles::writeFile(dir.path() + "/" + c.name + ".class", classWithStrayCode(c.name, c.place)));
    command.emplace_back(c.name);
    expected += std::string("loaded ") + c.name + "\nf=0\n";
  }
  ostrel_test::ChildResult r = ostrel_test::runChild(command, std::chrono::minutes(2));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, expected);
}
