// Every class of the JDK image the test runs on, rewritten by the agent's
// class rewrite as the class hook rewrites it at boot (no user class, the
// inserted calls through java/lang/Thread's forwarders, which stay silent
// until the agent is ready; the agent's fields added to its intrinsic
// classes), is put in place of the image's with --patch-module, and java
// -Xverify:all boots on them and links every class of the image. A second
// run does the same with the classes of every module but java.base
// rewritten as user classes (frame tracking in every method): the JVM
// links them without running their code, which would call the frame
// tracking's classes that are not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "classfile/support/ImageLink.h"
#include "classfile/support/JdkClasses.h"
#include "instrumentation/JavaIntrinsicManager.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "integration/ChildProcess.h"
#include "jvm/Class.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/JavaClassCodeReader.h"
#include "jvm/Method.h"
#include "jvm/VMInstance.h"
#include "platform/GrowablePointersArray.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const auto IMAGE_TIMEOUT = std::chrono::minutes(4);

std::string imageJavaHome() {
  const char* home = std::getenv("OSTREL_TEST_JAVA_HOME");
  return home != nullptr && *home != '\0' ? home : OSTREL_JDK17_HOME;
}

struct ImageClass {
  std::string file;
  std::string module;
  std::string path;  // below the module's folder
  std::string name;  // internal form
};

class InstrumentedImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    image_ = ClassFiles::extractImage(imageJavaHome(),
                                      std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
    ASSERT_FALSE(image_.empty()) << error;
    for (const std::string& file : ClassFiles::listClassFiles(image_)) {
      // <image>/<module>/<package path>/<Name>.class
      const std::string relative = fs::path(file).lexically_relative(image_).generic_string();
      const size_t slash = relative.find('/');
      ASSERT_NE(slash, std::string::npos) << file;
      ImageClass c{file, relative.substr(0, slash), relative.substr(slash + 1), ""};
      // A module's descriptor is not a class, and --patch-module ignores it.
      if (c.path == "module-info.class") continue;
      c.name = c.path.substr(0, c.path.size() - 6);
      std::vector<unsigned char> bytes;
      ASSERT_TRUE(ClassFiles::readFile(file, bytes)) << file;
      std::string parent;
      ZizoDude::JavaClassCodeReader reader(bytes.data(), static_cast<int>(bytes.size()));
      if (reader.extractParentClassName(parent)) supers_[c.name] = parent;
      if (c.name == "java/lang/Object" && bytes.size() > 8) javaMajor_ = bytes[7] - 44;
      classes_.push_back(std::move(c));
    }
    if (Zor::Method::localTables == nullptr) Zor::Method::localTables = new ZizoDude::GrowablePointersArray();
    Zor::VM::Instance::inst()->config()->setDisableRuntimeInst(true);
  }

  // Rewrites every class into <folder>/<module>/..., lists them, and runs
  // the link program over the patched image; the user classes are those of
  // the modules `userModule` picks.
  void rewriteAndLink(const std::string& folder, const std::function<bool(const std::string&)>& userModule) {
    ASSERT_GT(classes_.size(), 10000u);
    ASSERT_GE(javaMajor_, 17);
    ostrel_test::TempDir dir;
    JavaIntrinsicManager intrinsics(javaMajor_);
    Zor::Configuration& config = *Zor::VM::Instance::inst()->config();
    RozLiteClassRewriter& rewriter = RozLiteClassRewriter::instance();
    const std::string patches = dir.path() + "/" + folder;
    const std::string listFile = patches + ".txt";
    std::ofstream list(listFile);
    std::map<std::string, size_t> modules;
    size_t failures = 0, users = 0;
    std::string firstFailures;
    for (const ImageClass& c : classes_) {
      std::vector<unsigned char> bytes;
      ASSERT_TRUE(ClassFiles::readFile(c.file, bytes)) << c.file;
      const bool user = userModule(c.module);
      users += user;
      const Zor::ClassRewriter::Request request{&Zor::Class::invalid,
                                                user,
                                                ClassFiles::reaches(supers_, c.name, "java/lang/Throwable"),
                                                ClassFiles::reaches(supers_, c.name, "java/lang/ClassLoader"),
                                                false,
                                                true,
                                                user ? 4 : -1};
      jint length = 0;
      unsigned char* data = nullptr;
      Zor::ClassBytes hookBytes(nullptr, static_cast<int>(bytes.size()), bytes.data(), &length, &data);
      if (!rewriter.instrumentClass(hookBytes, config, request, c.name)) {
        if (++failures <= 10) firstFailures += c.name + ": rewrite failed\n";
        continue;
      }
      // No replacement: the class gained nothing and loads as it came.
      std::string written = hookBytes.asString();
      if (written.empty()) written.assign(bytes.begin(), bytes.end());
      if (!intrinsics.onIntrinsicClassLoad(c.name, written)) {
        if (++failures <= 10) firstFailures += c.name + ": fields not added\n";
        continue;
      }
      const fs::path target = fs::path(patches) / c.module / c.path;
      fs::create_directories(target.parent_path());
      ASSERT_TRUE(
          ClassFiles::writeFile(target.string(), std::vector<unsigned char>(written.begin(), written.end())))
          << target;
      std::string dotted = c.name;
      std::replace(dotted.begin(), dotted.end(), '/', '.');
      list << c.module << ' ' << dotted << '\n';
      ++modules[c.module];
    }
    list.close();
    ASSERT_EQ(failures, 0u) << firstFailures;
    ASSERT_GT(modules.count("java.base"), 0u);

    std::vector<std::string> moduleNames;
    for (const auto& [module, count] : modules) moduleNames.push_back(module);
    const ClassFiles::LinkRun link = ClassFiles::linkPatchedImage(imageJavaHome(), dir.path(), patches,
                                                                  moduleNames, listFile, IMAGE_TIMEOUT);
    ASSERT_EQ(link.compile.exitCode, 0) << link.compile.out << link.compile.err;
    const ostrel_test::ChildResult& run = link.run;
    ASSERT_EQ(run.exitCode, 0) << run.out.substr(0, 20000) << run.err.substr(0, 20000);
    EXPECT_EQ(run.err.find("VerifyError"), std::string::npos) << run.err.substr(0, 20000);
    const long linked = link.figure("linked");
    std::printf(
        "%s: %zu classes (%zu user classes) in %zu modules: linked %ld, skipped %ld, not in the boot "
        "layer %ld\n",
        folder.c_str(), classes_.size(), users, modules.size(), linked, link.figure("skipped"),
        link.figure("nomodule"));
    EXPECT_EQ(link.figure("failed"), 0) << run.out.substr(0, 20000);
    EXPECT_EQ(link.figure("listed"), static_cast<long>(classes_.size())) << run.out.substr(0, 2000);
    // Nearly all of them link: a run that loads little proves little.
    EXPECT_GE(linked * 10, static_cast<long>(classes_.size()) * 9) << run.out.substr(0, 2000);
  }

  static std::string image_;
  static std::vector<ImageClass> classes_;
  static std::map<std::string, std::string> supers_;
  static int javaMajor_;
};

std::string InstrumentedImage::image_;
std::vector<ImageClass> InstrumentedImage::classes_;
std::map<std::string, std::string> InstrumentedImage::supers_;
int InstrumentedImage::javaMajor_ = 0;

}  // namespace

TEST_F(InstrumentedImage, EveryClassRewrittenAsAtBootLinksUnderTheVerifier) {
  rewriteAndLink("boot", [](const std::string&) { return false; });
}

TEST_F(InstrumentedImage, EveryClassOutsideJavaBaseRewrittenAsAUserClassLinksUnderTheVerifier) {
  rewriteAndLink("user", [](const std::string& module) { return module != "java.base"; });
}
