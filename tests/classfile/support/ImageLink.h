#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "integration/ChildProcess.h"

// The JVM's verifier over a whole rewritten JDK image: the rewritten classes
// take the place of the image's with --patch-module, and a small program
// (tests/classfile/verify/image/ostrel/verify/LinkAll.java) links every
// class of a list, each through its module's own loader, under
// java -Xverify:all.
namespace ClassFiles {

struct LinkRun {
  ostrel_test::ChildResult compile;  // javac of the link program
  ostrel_test::ChildResult run;      // the link program
  // A figure of the summary line the program prints ("linked", "skipped",
  // "failed", "nomodule", "listed"), or -1.
  long figure(const std::string& name) const;
};

// Compiles the link program into <workDir>/program and runs it on the
// java of `javaHome` with each of `modules` patched from <patches>/<module>;
// `listFile` holds one "module class" line a class. A JVM that cannot boot
// on the classes writes its crash report into workDir.
LinkRun linkPatchedImage(const std::string& javaHome, const std::string& workDir, const std::string& patches,
                         const std::vector<std::string>& modules, const std::string& listFile,
                         std::chrono::milliseconds timeout);

}  // namespace ClassFiles
