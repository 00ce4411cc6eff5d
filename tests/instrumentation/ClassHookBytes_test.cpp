// The class hook's rewrite reads the class where the JVM handed it, without
// a copy. Those bytes belong to the JVM: the rewrite must leave them as they
// came, even when it fails and is tried again, and must keep nothing that
// refers to them once it returns, since the JVM frees them after the hook.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classfile/support/JdkClasses.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/VMInstance.h"

namespace {

Zor::ClassRewriter::Request requestFor(bool userClass, bool toWrite) {
  return Zor::ClassRewriter::Request{&Zor::Class::invalid, userClass, false, false, toWrite, false, -1};
}

// The class as the rewrite leaves it when its bytes stay alive throughout.
std::string reference(const std::vector<unsigned char>& original, bool userClass) {
  jint length = 0;
  unsigned char* data = nullptr;
  Zor::ClassBytes bytes(nullptr, static_cast<int>(original.size()), original.data(), &length, &data);
  if (!RozLiteClassRewriter::instance().instrumentClass(bytes, *Zor::VM::Instance::inst()->config(),
                                                        requestFor(userClass, false), "sample"))
    return std::string();
  return bytes.asString();
}

}  // namespace

TEST(ClassHookBytes, TheLoadedBytesStayAsHandedAndNothingRefersToThemAfterTheHook) {
  std::string error;
  const std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ASSERT_FALSE(dir.empty()) << error;
  Zor::Configuration& config = *Zor::VM::Instance::inst()->config();
  const std::string dumpFolder = config.pathToWriteExperimentalClasses();
  struct Row {
    const char* className;
    bool userClass;
    // The first attempt writes its dump where none can be written: it fails
    // after the whole rewrite, and the class is rewritten again, as the
    // agent does, from the same bytes.
    bool failFirst;
  };
  const Row rows[] = {
      {"java/util/HashMap", true, false},   // methods visited, frames, codes re-encoded
      {"java/lang/Integer", false, false},  // methods passing as read, limits grown
      {"java/lang/Thread", false, false},   // methods added
      {"java/lang/Integer", false, true},   // a failed attempt, then the retry
      {"java/util/HashMap", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.className) + (row.userClass ? " as a user class" : "") +
                 (row.failFirst ? " after a failed attempt" : ""));
    std::vector<unsigned char> original;
    ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/" + row.className + ".class", original));

    // The JVM's buffer: exactly the class, on the heap, freed after the hook.
    std::unique_ptr<unsigned char[]> loaded(new unsigned char[original.size()]);
    std::memcpy(loaded.get(), original.data(), original.size());
    jint length = 0;
    unsigned char* data = nullptr;
    Zor::ClassBytes bytes(nullptr, static_cast<int>(original.size()), loaded.get(), &length, &data);
    if (row.failFirst) {
      config.setPathToWriteExperimentalClasses("/dev/null/no-folder");
      const bool first = RozLiteClassRewriter::instance().instrumentClass(
          bytes, config, requestFor(row.userClass, true), "sample");
      config.setPathToWriteExperimentalClasses(dumpFolder);
      EXPECT_FALSE(first);
      EXPECT_TRUE(bytes.asString().empty());
      EXPECT_EQ(std::memcmp(loaded.get(), original.data(), original.size()), 0);
    }
    ASSERT_TRUE(RozLiteClassRewriter::instance().instrumentClass(bytes, config,
                                                                 requestFor(row.userClass, false), "sample"));
    EXPECT_EQ(std::memcmp(loaded.get(), original.data(), original.size()), 0);

    // The hook has returned: the JVM reuses and frees its buffer. The
    // rewritten class is all the hook hands on, and it is the same.
    std::memset(loaded.get(), 0x5A, original.size());
    loaded.reset();
    // Made now: a failed attempt gives its frame ids back, and the retry
    // takes new ones, which a rewrite made now shares.
    const std::string expected = reference(original, row.userClass);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected, std::string(original.begin(), original.end()));
    EXPECT_TRUE(bytes.asString() == expected);
  }
}

// A class none of whose methods gets anything keeps the bytes it was loaded
// with: the hook hands no replacement back (and the JVM keeps no copy of the
// original for it). Throw sites, a throwable's constructors and Thread's
// added methods are written.
TEST(ClassHookBytes, AClassThatGainsNothingGetsNoReplacement) {
  std::string error;
  const std::string dir = ClassFiles::extractImage(
      OSTREL_JDK17_HOME, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ASSERT_FALSE(dir.empty()) << error;
  Zor::Configuration& config = *Zor::VM::Instance::inst()->config();
  struct Row {
    const char* className;
    bool userClass;
    bool throwable;
    bool replaced;
  };
  const Row rows[] = {
      {"java/lang/Void", false, false, false},      // code, nothing to insert
      {"java/lang/Runnable", false, false, false},  // no code at all
      {"java/lang/Integer", false, false, true},    // throw sites
      {"java/lang/Thread", false, false, true},     // methods added
      {"java/lang/Exception", false, true, true},   // a throwable's constructors
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.className) + (row.userClass ? " as a user class" : ""));
    std::vector<unsigned char> original;
    ASSERT_TRUE(ClassFiles::readFile(dir + "/java.base/" + row.className + ".class", original));
    jint length = 0;
    unsigned char* data = nullptr;
    Zor::ClassBytes bytes(nullptr, static_cast<int>(original.size()), original.data(), &length, &data);
    const Zor::ClassRewriter::Request request{
        &Zor::Class::invalid, row.userClass, row.throwable, false, false, false, -1};
    ASSERT_TRUE(RozLiteClassRewriter::instance().instrumentClass(bytes, config, request, row.className));
    EXPECT_EQ(!bytes.asString().empty(), row.replaced);
    if (row.replaced) {
      EXPECT_NE(bytes.asString(), std::string(original.begin(), original.end()));
    }
  }
}
