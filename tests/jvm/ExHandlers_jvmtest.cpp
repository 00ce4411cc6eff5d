// Exception tables read from HotSpot's method metadata, compared entry by
// entry with the tables of the class files the methods came from (read with
// the project's class-file library).

#include "JvmTest.h"

#include "classfile/Class.h"
#include "classfile/ClassBytesStream.h"
#include "classfile/Code.h"

#include "jvm/Class.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Entry = std::array<int, 4>;  // start, end, handler, catch-type index

std::vector<unsigned char> classFile(const std::string& internalName) {
  JNIEnv* jni = jvmtest::env();
  jclass files = jni->FindClass("ostrel/test/ClassFiles");
  EXPECT_NE(files, nullptr);
  if (files == nullptr) return {};
  jmethodID read = jni->GetStaticMethodID(files, "read", "(Ljava/lang/String;)[B");
  jstring name = jni->NewStringUTF(internalName.c_str());
  auto bytes = static_cast<jbyteArray>(jni->CallStaticObjectMethod(files, read, name));
  EXPECT_FALSE(jni->ExceptionCheck());
  std::vector<unsigned char> out;
  if (bytes != nullptr) {
    out.resize(static_cast<size_t>(jni->GetArrayLength(bytes)));
    jni->GetByteArrayRegion(bytes, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
    jni->DeleteLocalRef(bytes);
  }
  jni->DeleteLocalRef(name);
  jni->DeleteLocalRef(files);
  return out;
}

// name + descriptor -> the method's table in the class file (empty without one).
std::map<std::string, std::vector<Entry>> classFileTables(const std::string& internalName) {
  std::map<std::string, std::vector<Entry>> tables;
  std::vector<unsigned char> bytes = classFile(internalName);
  if (bytes.empty()) {
    ADD_FAILURE() << "no class file for " << internalName;
    return tables;
  }
  RUD::Class cls;
  RUD::ClassBytesStream in(bytes);  // a copy: the vector stays the caller's
  in >> cls;
  if (in.error) {
    ADD_FAILURE() << "unreadable class file " << internalName;
    return tables;
  }
  for (RUD::Method* m : cls.methods) {
    std::vector<Entry>& table = tables[m->name + m->descriptor];
    if (!m->code.hasData()) continue;
    const RUD::Code& code = *m->code;
    for (int i = 0; i < code.exceptionTable.size(); ++i) {
      const RUD::ExceptionHandler& h = code.exceptionTable[i];
      table.push_back({code.buffer.toBc(h.start), code.buffer.toBc(h.end), code.buffer.toBc(h.handler),
                       h.catchTypeIndex});
    }
  }
  return tables;
}

struct Compared {
  int methods = 0;
  int withTables = 0;
  int entries = 0;
};

// Every method the JVM lists for the class against its class-file table.
Compared compareClass(const std::string& internalName) {
  Compared result;
  auto expected = classFileTables(internalName);
  Zor::Context ctx(jvmtest::env());
  Zor::Class cls(&ctx, internalName, false);
  EXPECT_NE(cls, Zor::Null) << internalName;
  for (Zor::Method& m : cls.methods()) {
    EXPECT_NE(m.name(), nullptr);
    if (m.name() == nullptr) continue;
    std::string key = std::string(m.name()) + m.desc();
    auto it = expected.find(key);
    if (it == expected.end()) continue;  // a method the JVM made up
    ++result.methods;
    Zor::Method::ExceptionTable& table = m.exHandlers();
    if (it->second.empty()) {
      EXPECT_EQ(table, Zor::Null) << internalName << "." << key;
      continue;
    }
    ++result.withTables;
    EXPECT_NE(table, Zor::Null) << internalName << "." << key;
    std::vector<Entry> actual;
    for (Zor::ExceptionHandler& h : table) {
      actual.push_back({h.tryStart(), h.tryEnd(), h.handlerStart(), h.catchException()});
    }
    EXPECT_EQ(actual, it->second) << internalName << "." << key;
    result.entries += static_cast<int>(actual.size());
    // Asked again: the same table, from the handle's cache.
    EXPECT_EQ(&m.exHandlers(), &table);
  }
  return result;
}

class ExHandlers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Zor::Method::initialize()) << "method metadata offsets"; }
};

}  // namespace

TEST_F(ExHandlers, TheOffsetsAndFlagBitsAreFound) {
  EXPECT_TRUE(Zor::Method::initialized());
  EXPECT_GT(Zor::Method::constMethodPtrFieldOffset, 0);
  EXPECT_GT(Zor::Method::constMethodSizeFieldOffset, 0);
  EXPECT_GT(Zor::Method::constMethodHeaderSize, 0);
  EXPECT_EQ(Zor::Method::exceptionTableFieldOffset, -1);  // the int-array form ended with JDK 8
  // JDK 17 keeps the flags in 16 bits, JDK 25 in 32.
  int width = Zor::Method::constMethodFlagsFieldSize;
  std::string major = jvmtest::agentFact("javaMajor");
  if (major == "17") {
    EXPECT_EQ(width, 2);
  }
  if (major == "25") {
    EXPECT_EQ(width, 4);
  }
  for (int mask : {Zor::Method::enumHAS_EXCEPTION_TABLE, Zor::Method::enumHAS_CHECKED_EXCEPTIONS,
                   Zor::Method::enumHAS_METHOD_PARAMS, Zor::Method::enumHAS_METHOD_ANNOTATIONS,
                   Zor::Method::enumHAS_PARAM_ANNOTATIONS, Zor::Method::enumHAS_DEFAULT_ANNOTATIONS,
                   Zor::Method::enumHAS_TYPE_ANNOTATIONS, Zor::Method::enumHAS_GENERIC_SIGNATURE}) {
    EXPECT_GT(mask, 0);
    EXPECT_EQ(mask & (mask - 1), 0) << mask;  // one bit each
  }
}

TEST_F(ExHandlers, FixtureMethodsMatchTheirClassFile) {
  Compared c = compareClass("ostrel/test/Handlers");
  // none, plain, checked, generic, annotated, parameterAnnotated,
  // typeAnnotated, everything and the constructor.
  EXPECT_EQ(c.methods, 9);
  EXPECT_EQ(c.withTables, 7);
  EXPECT_GE(c.entries, 12);
  // The annotation interface: its abstract method with a default value has no code.
  Compared mark = compareClass("ostrel/test/Handlers$Mark");
  EXPECT_EQ(mark.methods, 1);
  EXPECT_EQ(mark.withTables, 0);
}

TEST_F(ExHandlers, JdkMethodsMatchTheirClassFiles) {
  Compared total;
  for (const char* name :
       {"java/lang/String", "java/util/HashMap", "java/util/concurrent/ThreadPoolExecutor",
        "java/lang/reflect/Method", "java/util/ServiceLoader", "java/io/ObjectInputStream",
        "java/lang/invoke/MethodHandles$Lookup", "java/util/concurrent/ConcurrentHashMap"}) {
    Compared c = compareClass(name);
    EXPECT_GT(c.methods, 0) << name;
    total.methods += c.methods;
    total.withTables += c.withTables;
    total.entries += c.entries;
  }
  EXPECT_GT(total.withTables, 40);
  EXPECT_GT(total.entries, 80);
}

TEST_F(ExHandlers, AMethodOfAnUnknownIdHasNoTable) {
  Zor::Context ctx(jvmtest::env());
  Zor::Method none(&ctx, static_cast<jmethodID>(nullptr));
  EXPECT_EQ(none.exHandlers(), Zor::Null);
  void* freed = reinterpret_cast<void*>(55);  // what an unloaded class's jmethodID refers to
  Zor::Method gone(&ctx, reinterpret_cast<jmethodID>(&freed));
  EXPECT_EQ(gone.exHandlers(), Zor::Null);
}
