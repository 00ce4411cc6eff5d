/*
 * Compiles the link program with the JDK 17 javac, runs it on the chosen java against the patched
 * modules, then picks single figures out of its output.
 */
#include "classfile/support/ImageLink.h"

#include <cstdlib>
#include <sstream>

namespace ClassFiles {

long LinkRun::figure(const std::string& name) const {
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("linked=", 0) != 0) continue;
    // The added space lets the first figure match as well, and keeps a name from matching the tail
    // of a longer one. It also shifts positions by one: in "linked=5 failed=2", "failed" gives 9,
    // where the name itself starts in line, and 9 + 6 + 1 is the digit.
    const size_t at = (" " + line).find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::atol(line.c_str() + at + name.size() + 1);
  }
  return -1;
}

LinkRun linkPatchedImage(const std::string& javaHome, const std::string& workDir, const std::string& patches,
                         const std::vector<std::string>& modules, const std::string& listFile,
                         std::chrono::milliseconds timeout) {
  LinkRun link;
  const std::string programDir = workDir + "/program";
  link.compile = ostrel_test::runChild(
      {std::string(OSTREL_JDK17_HOME) + "/bin/javac", "--release", "17", "-d", programDir,
       std::string(OSTREL_SOURCE_DIR) + "/tests/classfile/verify/image/ostrel/verify/LinkAll.java"},
      timeout);
  // run keeps its defaults here, so callers check compile first.
  if (link.compile.exitCode != 0) return link;
  std::vector<std::string> argv = {javaHome + "/bin/java", "-Xverify:all",
                                   "-Xshare:off",          "-XX:ErrorFile=" + workDir + "/hs_err_%p.log",
                                   "--add-modules",        "ALL-SYSTEM"};
  for (const std::string& module : modules) {
    argv.push_back("--patch-module");
    argv.push_back(module + "=" + patches + "/" + module);
  }
  argv.insert(argv.end(), {"-cp", programDir, "ostrel.verify.LinkAll", listFile});
  // The timeout applies to each child separately.
  link.run = ostrel_test::runChild(argv, timeout);
  return link;
}

}  // namespace ClassFiles
