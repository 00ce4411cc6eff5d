// Every class of the JDK's java.base module, rewritten through the method
// instrumentor's chain once as a user class (frame tracking everywhere) and
// once as a class outside the filter, must write back and read again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/InstrumentationProfile.h"
#include "instrumentation/MethodInstrumentor.h"
#include "jvm/Configuration.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"

namespace {

std::string sweepJavaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

size_t changedClasses = 0;

// "" when the class was rewritten, written and read back; else why not.
std::string rewriteOnce(const std::vector<unsigned char>& bytes, bool user) {
  std::vector<unsigned char> copy = bytes;
  RUD::ClassBytesStream in(copy);
  RUD::Class c;
  in >> c;
  if (in.error) return "unreadable";
  const std::string& name = c.name;
  InstrumentationProfile profile(c, nullptr, false, user, false, false, 4);
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!profile.profile(m).apply()) {
      profile.revert();
      return "visit of " + m.name + m.descriptor + " failed";
    }
  }
  RUD::ClassBytesStream out(bytes.size() * 2 + 1024);
  out << c;
  profile.revert();
  if (out.error || c.hadError()) return "write failed: " + c.errorMessage();
  const std::vector<unsigned char> written = out.bytes;
  RUD::ClassBytesStream again(written);
  RUD::Class reread;
  again >> reread;
  if (again.error || reread.name != name) return "written class unreadable";
  if (written != bytes) ++changedClasses;
  return "";
}

}  // namespace

TEST(JavaBaseSweep, EveryClassRewritesAsUserAndAsOtherClass) {
  std::string error;
  const std::string dir = ClassFiles::extractImage(
      sweepJavaHome(), std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::vector<std::string> files = ClassFiles::listClassFiles(dir + "/java.base");
  ASSERT_GT(files.size(), 3000u);
  if (Zor::Method::localTables == nullptr) Zor::Method::localTables = new ZizoDude::GrowablePointersArray();
  Zor::VM::Instance::inst()->config()->setDisableRuntimeInst(true);
  size_t failures = 0;
  std::string firstFailures;
  for (const std::string& file : files) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ClassFiles::readFile(file, bytes)) << file;
    for (bool user : {true, false}) {
      const std::string why = rewriteOnce(bytes, user);
      if (why.empty()) continue;
      if (++failures <= 10) firstFailures += file + (user ? " (user): " : " (other): ") + why + "\n";
    }
  }
  EXPECT_EQ(failures, 0u) << firstFailures;
  // Most classes have a method with code that gains a call (every user
  // method registers its frame).
  EXPECT_GT(changedClasses, files.size());
}
