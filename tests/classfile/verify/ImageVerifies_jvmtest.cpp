// Every class of the JDK image the test runs on, each method decoded and
// encoded again through a plain head, must still pass the JVM's verifier:
// the rewritten classes are put in place of the image's with --patch-module,
// and java -Xverify:all boots on them and links every class of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "classfile/Class.h"
#include "classfile/support/ImageLink.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const auto TIMEOUT = std::chrono::minutes(4);

std::string javaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

// The class's bytes with every method rewritten; "" in *why when they are
// written, else why not.
std::vector<unsigned char> rewrite(const std::vector<unsigned char>& bytes, std::string* why) {
  RUD::ClassBytesStream in(RUD::readOver, bytes.data(), bytes.size());
  RUD::Class c;
  in >> c;
  if (in.error) {
    *why = "unreadable";
    return {};
  }
  for (unsigned i = 0; i < c.methods.size(); ++i) {
    RUD::Method& m = c.methods[i];
    if (!m.code.hasData()) continue;
    RUD::CodeVisitor head;
    if (!m.code->visit(head, RUD::Code::Rewrite)) {
      *why = "visit of " + m.name + m.descriptor + " failed";
      return {};
    }
  }
  RUD::ClassBytesStream out(static_cast<int>(bytes.size()) + 1024);
  out << c;
  if (out.error || c.hadError()) {
    *why = "write failed: " + c.errorMessage();
    return {};
  }
  return out.bytes;
}

}  // namespace

TEST(ImageVerifies, EveryRewrittenClassOfTheImageLinksUnderTheVerifier) {
  std::string error;
  const std::string image = ClassFiles::extractImage(
      javaHome(), std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  ASSERT_FALSE(image.empty()) << error;

  ostrel_test::TempDir dir;
  const std::string patches = dir.path() + "/patches";
  const std::string listFile = dir.path() + "/classes.txt";
  std::ofstream list(listFile);
  std::map<std::string, size_t> modules;  // module -> classes
  size_t classes = 0, rewriteFailures = 0;
  std::string firstFailures;
  std::vector<unsigned char> bytes;
  for (const std::string& file : ClassFiles::listClassFiles(image)) {
    // <image>/<module>/<package path>/<Name>.class
    const std::string relative = fs::path(file).lexically_relative(image).generic_string();
    const size_t slash = relative.find('/');
    ASSERT_NE(slash, std::string::npos) << file;
    const std::string module = relative.substr(0, slash);
    const std::string path = relative.substr(slash + 1);
    // A module's descriptor is not a class, and --patch-module ignores it.
    if (path == "module-info.class") continue;
    ASSERT_TRUE(ClassFiles::readFile(file, bytes)) << file;
    ++classes;
    std::string why;
    const std::vector<unsigned char> written = rewrite(bytes, &why);
    if (!why.empty()) {
      if (++rewriteFailures <= 10) firstFailures += file + ": " + why + "\n";
      continue;
    }
    const fs::path target = fs::path(patches) / module / path;
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(ClassFiles::writeFile(target.string(), written)) << target;
    std::string name = path.substr(0, path.size() - 6);
    std::replace(name.begin(), name.end(), '/', '.');
    list << module << ' ' << name << '\n';
    ++modules[module];
  }
  list.close();
  ASSERT_EQ(rewriteFailures, 0u) << firstFailures;
  ASSERT_GT(classes, 10000u);
  ASSERT_GT(modules.count("java.base"), 0u);

  std::vector<std::string> moduleNames;
  for (const auto& [module, count] : modules) moduleNames.push_back(module);
  const ClassFiles::LinkRun link =
      ClassFiles::linkPatchedImage(javaHome(), dir.path(), patches, moduleNames, listFile, TIMEOUT);
  ASSERT_EQ(link.compile.exitCode, 0) << link.compile.out << link.compile.err;
  const ostrel_test::ChildResult& run = link.run;
  ASSERT_EQ(run.exitCode, 0) << run.out.substr(0, 20000) << run.err.substr(0, 20000);
  EXPECT_EQ(run.err.find("VerifyError"), std::string::npos) << run.err.substr(0, 20000);

  const long linked = link.figure("linked");
  std::printf("%zu classes in %zu modules: linked %ld, skipped %ld, module not in the boot layer %ld\n",
              classes, modules.size(), linked, link.figure("skipped"), link.figure("nomodule"));
  EXPECT_EQ(link.figure("failed"), 0) << run.out.substr(0, 20000);
  EXPECT_EQ(link.figure("listed"), static_cast<long>(classes)) << run.out.substr(0, 2000);
  // Nearly all of them link: a run that loads little proves little.
  EXPECT_GE(linked * 10, static_cast<long>(classes) * 9) << run.out.substr(0, 2000);
}
