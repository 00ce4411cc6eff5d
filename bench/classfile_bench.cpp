// Reads and writes back every class of a JDK image with the class-file
// library and reports the rate.
//
// Usage: classfile_bench [--rewrite] [--asm] [--every N] [jdk-home] [rounds]
//   (the JDK 17 home by default, 3 rounds)
//   --every N  only every Nth class of the image (a sample small enough
//              for callgrind)
//   --rewrite  also decode every method and encode it again through the
//              bytecode writer (an empty visitor chain), frames included
//   --asm      both paths, untouched and rewritten, and the same classes
//              through ASM (bench/asm/AsmReadWrite.java, run by the JDK's
//              java and kept running): ClassReader into ClassWriter(0),
//              which re-encodes every method, and ClassReader into
//              ClassWriter(reader), which copies untouched methods. Each
//              round runs our untouched path, ASM's copy, our rewrite and
//              ASM's re-encoding in turn, after three warm-up rounds of ASM's
//              that do not count, so that both sides meet the machine in the
//              same state. The last lines are "ours/asm speed ratio: R" (our
//              rewrite over ASM's re-encoding) and "ours/asm copy ratio: R"
//              (our untouched path over ASM's copy), in classes per second
// The class files are read into memory first, so the figures are the
// libraries' own cost. The best round counts; use several rounds. A rewrite
// with nothing inserted must not make a class longer: the bench counts every
// class that grew as a failure. Heap allocations per class are counted
// through the replaced global allocator (AllocationCount.cpp), in a pass of
// their own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"

namespace {

// One read-(decode-)write of a class; true when it was written, identical
// when untouched and no longer than it was when rewritten.
bool roundTrip(const std::vector<unsigned char>& bytes, bool rewrite) {
  // Read where the bytes lie, as ASM's reader does: they outlive the class.
  RUD::ClassBytesStream in(RUD::readOver, bytes.data(), bytes.size());
  RUD::Class c;
  in >> c;
  if (in.error) {
    return false;
  }
  if (rewrite) {
    for (unsigned i = 0; i < c.methods.size(); ++i) {
      RUD::Method& m = c.methods[i];
      if (m.code.hasData()) {
        RUD::CodeVisitor head;
        if (!m.code->visit(head, RUD::Code::Rewrite)) {
          return false;
        }
      }
    }
  }
  RUD::ClassBytesStream out(static_cast<int>(bytes.size()));
  out << c;
  return !out.error && (rewrite ? out.bytes.size() <= bytes.size() : out.bytes == bytes);
}

// The ASM driver (bench/asm/AsmReadWrite.java) in its own JVM, kept
// running and asked for one round at a time, so that its rounds alternate
// with ours and meet the machine in the same state.
class AsmDriver {
 public:
  ~AsmDriver() { finish(); }

  // Starts the driver on the classes below `dir` (every `every`th); false,
  // with the reason printed, when there is no ASM or the JVM does not start.
  bool start(const std::string& home, const std::string& dir, int every, size_t expectedClasses) {
    const std::string asmJar = "/usr/share/java/asm.jar";
    if (!std::filesystem::exists(asmJar)) {
      std::printf("no ASM at %s (Debian package libasm-java): no comparison\n", asmJar.c_str());
      return false;
    }
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) {
      return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return false;
    }
    const std::string java = home + "/bin/java";
    const std::string classPath = asmJar + ":" + OSTREL_ASM_DRIVER_DIR;
    const std::string everyText = std::to_string(every);
    std::vector<const char*> argv = {
        java.c_str(), "-cp", classPath.c_str(), "AsmReadWrite", dir.c_str(), everyText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    int spawned =
        posix_spawn(&pid_, java.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(toChild[1]);
      close(fromChild[0]);
      std::printf("the ASM driver did not start: %s\n", std::strerror(spawned));
      return false;
    }
    commands_ = fdopen(toChild[1], "w");
    answers_ = fdopen(fromChild[0], "r");
    std::string first = readLine();
    size_t classes = first.rfind("classes: ", 0) == 0 ? std::strtoul(first.c_str() + 9, nullptr, 10) : 0;
    if (classes != expectedClasses) {
      std::printf("the ASM driver read %zu classes, not %zu (%s): no comparison\n", classes, expectedClasses,
                  first.c_str());
      finish();
      return false;
    }
    return true;
  }

  // One round, "rewrite" or "copy": its seconds, or a negative figure when
  // the driver failed.
  double round(const char* command, int* failed) {
    if (commands_ == nullptr || std::fprintf(commands_, "%s\n", command) < 0 || std::fflush(commands_) != 0) {
      return -1;
    }
    std::string answer = readLine();
    double seconds = -1;
    if (std::sscanf(answer.c_str(), "%lf %d", &seconds, failed) != 2) {
      std::printf("the ASM driver failed (answered \"%s\")\n", answer.c_str());
      finish();
      return -1;
    }
    return seconds;
  }

  // Ends the driver; prints what it wrote last.
  void finish() {
    if (commands_ != nullptr) {
      std::fclose(commands_);
      commands_ = nullptr;
    }
    if (answers_ != nullptr) {
      for (std::string line = readLine(); !line.empty(); line = readLine()) {
        std::printf("%s\n", line.c_str());
      }
      std::fclose(answers_);
      answers_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::string readLine() {
    char line[512];
    if (answers_ == nullptr || std::fgets(line, sizeof line, answers_) == nullptr) {
      return {};
    }
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    return text;
  }

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
};

// Best-of-rounds figures of one side of one path.
struct Best {
  double seconds = 0;
  size_t written = 0;  // classes that passed in the last round
  int failed = 0;      // ASM only: classes it could not read

  void add(double roundSeconds) {
    if (seconds == 0 || roundSeconds < seconds) {
      seconds = roundSeconds;
    }
  }
  double rate(size_t classes) const { return seconds > 0 ? static_cast<double>(classes) / seconds : 0.0; }
};

// One round of our library over every class: its seconds; `written` counts
// the classes that passed.
double ourRound(const std::vector<std::vector<unsigned char>>& classes, bool rewrite, size_t* written) {
  size_t ok = 0;
  auto start = std::chrono::steady_clock::now();
  for (const std::vector<unsigned char>& bytes : classes) {
    ok += roundTrip(bytes, rewrite) ? 1 : 0;
  }
  *written = ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Heap allocations per class on one path, in a pass of its own.
double allocationsPerClass(const std::vector<std::vector<unsigned char>>& classes, bool rewrite) {
  bench::allocationCount = 0;
  bench::countingAllocations = true;
  for (const std::vector<unsigned char>& bytes : classes) {
    roundTrip(bytes, rewrite);
  }
  bench::countingAllocations = false;
  return classes.empty() ? 0.0 : static_cast<double>(bench::allocationCount.load()) / classes.size();
}

}  // namespace

int main(int argc, char** argv) {
  bool rewrite = false;
  bool withAsm = false;
  int every = 1;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rewrite") == 0) {
      rewrite = true;
    } else if (std::strcmp(argv[i], "--asm") == 0) {
      rewrite = withAsm = true;
    } else if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
      every = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(argv[i]);
    }
  }
  const std::string home = positional.size() > 0 ? positional[0] : OSTREL_JDK17_HOME;
  const int rounds = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 3;
  std::string error;
  const std::string dir =
      ClassFiles::extractImage(home, std::string(OSTREL_BINARY_DIR) + "/test-cache/jdk-classes", &error);
  if (dir.empty()) {
    std::fprintf(stderr, "cannot extract the classes of %s: %s\n", home.c_str(), error.c_str());
    return 1;
  }
  std::vector<std::vector<unsigned char>> classes;
  size_t totalBytes = 0;
  size_t listed = 0;
  for (const std::string& file : ClassFiles::listClassFiles(dir)) {
    if (listed++ % static_cast<size_t>(every) != 0) {
      continue;
    }
    classes.emplace_back();
    if (!ClassFiles::readFile(file, classes.back())) {
      classes.pop_back();
      continue;
    }
    totalBytes += classes.back().size();
  }

  std::printf("image: %s, classes: %zu, bytes: %zu, best of %d rounds\n", home.c_str(), classes.size(),
              totalBytes, rounds);
  bool allPassed = true;
  AsmDriver asmDriver;
  bool withAsmDriver = withAsm && asmDriver.start(home, dir, every, classes.size());
  if (withAsmDriver) {
    // ASM's JIT needs a few rounds to settle; these are not counted.
    const char* warmUp[] = {"rewrite", "rewrite", "copy"};
    for (const char* command : warmUp) {
      int failed = 0;
      double seconds = asmDriver.round(command, &failed);
      std::printf("asm warm-up round (%s): %.3f s\n", command, seconds);
      withAsmDriver = withAsmDriver && seconds >= 0;
    }
  }
  // Each round runs our untouched path, ASM's copy, our rewrite and ASM's
  // re-encoding in turn, so that a change in the machine's speed meets both.
  Best untouched;
  Best rewritten;
  Best asmCopy;
  Best asmRewrite;
  const bool untouchedPath = !rewrite || withAsm;
  auto ourStep = [&classes](bool rewriteIt, Best& best, const char* label, int round) {
    double seconds = ourRound(classes, rewriteIt, &best.written);
    best.add(seconds);
    std::printf("%s round %d: %.3f s\n", label, round, seconds);
  };
  auto asmStep = [&asmDriver, &withAsmDriver](const char* command, Best& best, const char* label, int round) {
    if (!withAsmDriver) {
      return;
    }
    double seconds = asmDriver.round(command, &best.failed);
    withAsmDriver = seconds >= 0;
    if (withAsmDriver) {
      best.add(seconds);
      std::printf("%s round %d: %.3f s\n", label, round, seconds);
    }
  };
  for (int round = 1; round <= rounds; ++round) {
    if (untouchedPath) {
      ourStep(false, untouched, "untouched", round);
    }
    asmStep("copy", asmCopy, "asm copy", round);
    if (rewrite) {
      ourStep(true, rewritten, "rewrite", round);
    }
    asmStep("rewrite", asmRewrite, "asm", round);
  }
  if (untouchedPath) {
    std::printf("read and written untouched: classes/s: %.0f, identical: %zu, allocations per class: %.1f\n",
                untouched.rate(classes.size()), untouched.written, allocationsPerClass(classes, false));
    allPassed = allPassed && untouched.written == classes.size();
  }
  if (rewrite) {
    std::printf(
        "every method decoded and re-encoded: classes/s: %.0f, written and not longer: %zu, allocations per "
        "class: %.1f\n",
        rewritten.rate(classes.size()), rewritten.written, allocationsPerClass(classes, true));
    allPassed = allPassed && rewritten.written == classes.size();
  }
  if (withAsmDriver) {
    asmDriver.finish();
    std::printf("asm copy classes: %zu, failed: %d, best: %.3f s, copy classes/s: %.0f\n", classes.size(),
                asmCopy.failed, asmCopy.seconds, asmCopy.rate(classes.size()));
    std::printf("asm classes: %zu, failed: %d, best: %.3f s, classes/s: %.0f\n", classes.size(),
                asmRewrite.failed, asmRewrite.seconds, asmRewrite.rate(classes.size()));
    std::printf("ours/asm speed ratio: %.2f\n",
                rewritten.rate(classes.size()) / asmRewrite.rate(classes.size()));
    std::printf("ours/asm copy ratio: %.2f\n", untouched.rate(classes.size()) / asmCopy.rate(classes.size()));
  }
  return allPassed ? 0 : 2;
}
