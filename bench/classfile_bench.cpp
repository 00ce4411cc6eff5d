// Reads and writes back every class of a JDK image with the class-file
// library and reports the rate.
//
// Usage: classfile_bench [--rewrite] [--asm] [--every N] [jdk-home] [rounds]
//   (the JDK 17 home by default, 3 rounds)
//   --every N  only every Nth class of the image (a sample small enough
//              for callgrind)
//   --rewrite  also decode every method and encode it again through the
//              bytecode writer (an empty visitor chain), frames included
//   --asm      both paths, untouched and rewritten, then the same classes
//              through ASM (bench/asm/AsmReadWrite.java, run by the JDK's
//              java): ClassReader into ClassWriter(0), which re-encodes every
//              method, and ClassReader into ClassWriter(reader), which copies
//              untouched methods. The last lines are "ours/asm speed ratio: R"
//              (our rewrite over ASM's re-encoding) and "ours/asm copy ratio:
//              R" (our untouched path over ASM's copy), in classes per second
// The class files are read into memory first, so the figures are the
// libraries' own cost. The best round counts, which leaves ASM's JIT warm-up
// out; use several rounds. A rewrite with nothing inserted must not make a
// class longer: the bench counts every class that grew as a failure. Heap
// allocations per class are counted through the replaced global allocator
// below, in a pass of their own.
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

#include "classfile/Class.h"
#include "classfile/support/JdkClasses.h"
#include "integration/ChildProcess.h"

namespace {

// Every heap allocation of the process, counted while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<unsigned long long> allocations{0};

void* countedAlloc(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return countedAlloc(n);
}
void* operator new[](std::size_t n) {
  return countedAlloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// One read-(decode-)write of a class; true when it was written, identical
// when untouched and no longer than it was when rewritten.
bool roundTrip(const std::vector<unsigned char>& bytes, bool rewrite) {
  RUD::ClassBytesStream in(bytes);  // a copy: the bytes stay the caller's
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

struct Result {
  double rate = 0;         // classes per second, best round
  size_t written = 0;      // classes that passed
  double allocations = 0;  // heap allocations per class
};

Result measure(const std::vector<std::vector<unsigned char>>& classes, bool rewrite, int rounds) {
  Result r;
  double bestSeconds = 0;
  for (int round = 0; round < rounds; ++round) {
    size_t ok = 0;
    auto start = std::chrono::steady_clock::now();
    for (const std::vector<unsigned char>& bytes : classes) {
      ok += roundTrip(bytes, rewrite) ? 1 : 0;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s round %d: %.3f s\n", rewrite ? "rewrite" : "untouched", round + 1, seconds);
    if (round == 0 || seconds < bestSeconds) {
      bestSeconds = seconds;
    }
    r.written = ok;
  }
  allocations = 0;
  counting = true;
  for (const std::vector<unsigned char>& bytes : classes) {
    roundTrip(bytes, rewrite);
  }
  counting = false;
  r.rate = bestSeconds > 0 ? static_cast<double>(classes.size()) / bestSeconds : 0.0;
  r.allocations = classes.empty() ? 0.0 : static_cast<double>(allocations.load()) / classes.size();
  return r;
}

// ASM's classes per second (re-encoding, copying) from its driver's last
// lines, or zeros.
std::pair<double, double> runAsm(const std::string& home, const std::string& dir, int rounds) {
  const std::string asmJar = "/usr/share/java/asm.jar";
  if (!std::filesystem::exists(asmJar)) {
    std::printf("no ASM at %s (Debian package libasm-java): no comparison\n", asmJar.c_str());
    return {0, 0};
  }
  ostrel_test::ChildResult r =
      ostrel_test::runChild({home + "/bin/java", "-cp", asmJar + ":" + OSTREL_ASM_DRIVER_DIR, "AsmReadWrite",
                             dir, std::to_string(rounds)},
                            std::chrono::minutes(30));
  std::fputs(r.out.c_str(), stdout);
  if (r.exitCode != 0) {
    std::printf("the ASM driver failed:\n%s\n", r.err.c_str());
    return {0, 0};
  }
  auto figure = [&r](const char* label) {
    size_t at = r.out.rfind(label);
    return at == std::string::npos ? 0.0 : std::atof(r.out.c_str() + at + std::strlen(label));
  };
  return {figure(" classes/s: "), figure("copy classes/s: ")};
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
  Result untouched;
  Result rewritten;
  if (!rewrite || withAsm) {
    untouched = measure(classes, false, rounds);
    std::printf("read and written untouched: classes/s: %.0f, identical: %zu, allocations per class: %.1f\n",
                untouched.rate, untouched.written, untouched.allocations);
    allPassed = allPassed && untouched.written == classes.size();
  }
  if (rewrite) {
    rewritten = measure(classes, true, rounds);
    std::printf(
        "every method decoded and re-encoded: classes/s: %.0f, written and not longer: %zu, allocations per "
        "class: %.1f\n",
        rewritten.rate, rewritten.written, rewritten.allocations);
    allPassed = allPassed && rewritten.written == classes.size();
  }
  if (withAsm) {
    std::pair<double, double> asmRates = runAsm(home, dir, rounds);
    if (asmRates.first > 0) {
      std::printf("ours/asm speed ratio: %.2f\n", rewritten.rate / asmRates.first);
    }
    if (asmRates.second > 0) {
      std::printf("ours/asm copy ratio: %.2f\n", untouched.rate / asmRates.second);
    }
  }
  return allPassed ? 0 : 2;
}
